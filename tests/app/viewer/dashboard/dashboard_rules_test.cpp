#include "app/viewer/dashboard/connect_words.h"
#include "app/viewer/dashboard/dashboard_rules.h"
#include "app/viewer/dashboard/detached_bar_geometry.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace DashboardRules;

ViewerDevice rosterDevice(std::string id, std::string name, std::string platform = "mac", double lastSeen = 0)
{
    ViewerDevice d;
    d.deviceId = std::move(id);
    d.name = std::move(name);
    d.platform = std::move(platform);
    d.lastSeen = lastSeen;
    return d;
}

const NameOf plainDeviceName = [](const ViewerDevice& d) { return DeviceNaming::display(d); };

std::vector<std::string> menuTitles(const std::vector<MenuEntry>& entries)
{
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.kind == MenuEntry::Kind::divider ? "---" : e.title);
    return out;
}

const MenuEntry* menuEntryTitled(const std::vector<MenuEntry>& entries, const std::string& title)
{
    for (const auto& e : entries)
        if (e.title == title)
            return &e;
    return nullptr;
}

TEST(DashboardRulesTest, PresenceText)
{
    const double now = 1'800'000'000;
    PeerPathChoice wired { "10.0.0.2", PathMedium::wired, "Thunderbolt bridge", "", 0.4 };
    PeerPathChoice wifi { "10.0.0.2", PathMedium::wifi, "Wi-Fi", "", 3 };
    struct Case {
        const char* what;
        ViewerDevice d;
        bool offer;
        std::optional<PeerPathChoice> path;
        bool onLAN;
        std::string expected;
    };
    const Case cases[] = {
        { "wired Mac", rosterDevice("m", "M"), true, wired, true, "Thunderbolt bridge" },
        { "wired but not offered", rosterDevice("m", "M"), false, wired, true, "On this network" },
        { "wired PC", rosterDevice("p", "P", "Windows"), true, wired, true, "On this network" },
        { "wifi never replaces", rosterDevice("m", "M"), true, wifi, true, "On this network" },
        { "no time", rosterDevice("m", "M"), true, std::nullopt, false, "unknown" },
        { "89 s", rosterDevice("m", "M", "mac", now - 89), false, std::nullopt, false, "active now" },
        { "90 s", rosterDevice("m", "M", "mac", now - 90), false, std::nullopt, false, "1m ago" },
        { "3599 s", rosterDevice("m", "M", "mac", now - 3599), false, std::nullopt, false, "59m ago" },
        { "a day", rosterDevice("m", "M", "mac", now - 86400), false, std::nullopt, false, "1d ago" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(presenceText(c.d, c.offer, c.path, c.onLAN, now), c.expected) << c.what;
    EXPECT_TRUE(isPC(rosterDevice("p", "P", "WINDOWS")));
    EXPECT_FALSE(isPC(rosterDevice("p", "P", "")));
}

TEST(DashboardRulesTest, TogetherPairAndArrangedDevices)
{
    const auto mac1 = rosterDevice("m1", "Mac one");
    const auto mac2 = rosterDevice("m2", "Mac two");
    const auto pc = rosterDevice("p", "PC", "windows");
    EXPECT_FALSE(togetherPair({ mac1 }));
    auto pair = togetherPair({ pc, mac1, mac2 });
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->first.deviceId, "m1");
    EXPECT_EQ(pair->second.deviceId, "p");
    pair = togetherPair({ mac2, mac1 });
    EXPECT_EQ(pair->first.deviceId, "m2");
    EXPECT_EQ(pair->second.deviceId, "m1");

    auto dup = mac1;
    dup.name = "Second of the same id";
    const auto arranged
        = arrangedDevices({ mac1, dup, pc }, { "p", std::nullopt, "combo-00000000", "gone", "m1" });
    ASSERT_EQ(arranged.size(), 2u);
    EXPECT_EQ(arranged[0].deviceId, "p");
    EXPECT_EQ(arranged[1].name, "Mac one");
}

TEST(DashboardRulesTest, CombinedTileTitles)
{
    const std::vector<ViewerDevice> roster { rosterDevice("a", "Studio"), rosterDevice("b", "Laptop") };
    const CombinedTile unnamed { "combo-00000001", std::nullopt, { "a", "gone", "b" } };
    EXPECT_EQ(comboTitle(unnamed, roster, plainDeviceName), "Studio + Laptop");
    EXPECT_EQ(comboSubtitle(unnamed, roster), "2 here, 1 not reachable");
    const CombinedTile named { "combo-00000002", "Desk", { "a", "b" } };
    EXPECT_EQ(comboTitle(named, roster, plainDeviceName), "Desk");
    EXPECT_EQ(comboSubtitle(named, roster), "Opens 2, a window each");
    const CombinedTile lost { "combo-00000003", std::string(""), { "x", "y" } };
    EXPECT_EQ(comboTitle(lost, roster, plainDeviceName), "Combined");
    EXPECT_EQ(comboSubtitle(lost, roster), "0 here, 2 not reachable");
    // Nicknames come first when the caller's naming says so.
    const NameOf nick
        = [](const ViewerDevice& d) { return d.deviceId == "a" ? std::string("Big one") : d.name; };
    EXPECT_EQ(comboTitle(unnamed, roster, nick), "Big one + Laptop");
}

TEST(DashboardRulesTest, SlotLabels)
{
    const std::vector<ViewerDevice> roster { rosterDevice("a", "Studio"), rosterDevice("b", "Laptop") };
    const SlotList slotList { "a", std::nullopt, "combo-00000000", "b", std::nullopt };
    const std::pair<int, std::string> cases[] = {
        { 0, "Swap with Studio" },
        { 1, "Empty slot after Studio" },
        { 2, "Empty slot after Studio" }, // a combined tile names nothing
        { 3, "Swap with Laptop" },
        { 4, "Empty slot after Laptop" },
    };
    for (const auto& [index, label] : cases)
        EXPECT_EQ(slotLabel(index, slotList, roster, plainDeviceName), label) << index;
    EXPECT_EQ(slotLabel(0, { std::nullopt, "a" }, roster, plainDeviceName), "Empty slot at the start");
}

TEST(DashboardRulesTest, DeviceMenu)
{
    const auto studio = rosterDevice("a", "Studio", "mac");
    const auto laptop = rosterDevice("b", "Laptop", "Mac");
    DeviceMenuState state;
    state.devices = { studio, laptop };
    state.slotLayout = { "a", std::nullopt, "b", std::nullopt };
    state.combos = { { "combo-00000001", std::nullopt, { "b", "gone" } },
        { "combo-00000002", "Has me", { "a", "b" } } };
    state.nameOf = plainDeviceName;
    auto menu = deviceMenu(studio, 0, TileSize::medium, std::nullopt, state);
    EXPECT_EQ(menuTitles(menu),
        (std::vector<std::string> { "Control with Kovra", "Open automatically when Kovra starts",
            "Keep Connected While I'm at This Computer", "Always Open in Full Screen", "Host", "Combine with…",
            "---", "Arrange devices…", "Move to slot", "Size", "Pin to the front", "---",
            "Revive (remote restart)…", "---", "Rename…", "---", "Remove" }));
    EXPECT_TRUE(menu.back().destructive);
    EXPECT_EQ(menuTitles(menuEntryTitled(menu, "Combine with…")->children),
        (std::vector<std::string> { "Laptop", "---", "Laptop" }));
    const auto& moves = menuEntryTitled(menu, "Move to slot")->children;
    EXPECT_EQ(menuTitles(moves),
        (std::vector<std::string> {
            "Empty slot after Studio", "Swap with Laptop", "Empty slot after Laptop" }));
    EXPECT_EQ(moves[0].slot, 1);
    EXPECT_EQ(menuTitles(menuEntryTitled(menu, "Size")->children),
        (std::vector<std::string> { "Mini", "Small", "✓ Medium", "Large" }));

    // The other device gets the host submenu too (as a Linux host does); its nickname brings
    // "Refresh device name".
    state.editingLayout = true;
    state.autoStarts = state.keepsConnected = state.pinned = state.appleHostKnown = true;
    state.fullScreenForAll = true;
    menu = deviceMenu(laptop, 2, TileSize::large, std::string("Lappy"), state);
    EXPECT_TRUE(menuEntryTitled(menu, "Host"));
    EXPECT_TRUE(menuEntryTitled(deviceMenu(rosterDevice("c", "Desk", "linux"), 0, TileSize::medium,
                                    std::nullopt, state),
        "Host"));
    EXPECT_TRUE(menuEntryTitled(menu, "✓ Opens automatically"));
    EXPECT_TRUE(menuEntryTitled(menu, "✓ Keeps Connected While You're at This Computer"));
    const auto* always = menuEntryTitled(menu, "✓ Always Open in Full Screen (on for all devices)");
    ASSERT_TRUE(always);
    EXPECT_FALSE(always->enabled);
    EXPECT_TRUE(menuEntryTitled(menu, "Open in VNC Viewer…"));
    EXPECT_TRUE(menuEntryTitled(menu, "Done arranging"));
    EXPECT_TRUE(menuEntryTitled(menu, "Unpin"));
    EXPECT_TRUE(menuEntryTitled(menu, "Refresh device name"));
    // Every combined tile already holds the laptop: no divider, no tiles.
    EXPECT_EQ(menuTitles(menuEntryTitled(menu, "Combine with…")->children),
        (std::vector<std::string> { "Studio" }));

    state.devices = { studio };
    EXPECT_FALSE(
        menuEntryTitled(deviceMenu(studio, 0, TileSize::large, std::nullopt, state), "Combine with…"));
}

TEST(DashboardRulesTest, CombinedTileMenu)
{
    const std::vector<ViewerDevice> roster { rosterDevice("a", "Studio"), rosterDevice("b", "Laptop"),
        rosterDevice("c", "Tower") };
    ComboMenuState state;
    state.devices = roster;
    state.nameOf = plainDeviceName;
    auto names = [](const std::vector<ComboEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries)
            out.push_back(e.kind == MenuEntry::Kind::divider ? "---" : e.title);
        return out;
    };
    const CombinedTile pair { "combo-00000001", std::nullopt, { "a", "b" } };
    EXPECT_EQ(names(comboMenu(pair, state)),
        (std::vector<std::string> { "Open 2 devices", "---", "Rename…", "Combine with…", "---", "Size",
            "Pin to the front", "---", "Arrange tiles…", "---", "Remove this tile" }));
    const CombinedTile trio { "combo-00000002", std::nullopt, { "a", "b", "c" } };
    const auto menu = comboMenu(trio, state);
    EXPECT_EQ(names(menu),
        (std::vector<std::string> { "Open 3 devices", "---", "Rename…", "New tile without…", "---", "Size",
            "Pin to the front", "---", "Arrange tiles…", "---", "Remove this tile" }));
    EXPECT_EQ(names(menu[5].children), (std::vector<std::string> { "Small", "✓ Medium", "Large" }));
    const CombinedTile lost { "combo-00000003", std::nullopt, { "x", "y" } };
    EXPECT_EQ(comboMenu(lost, state)[0].title, "Rename…");
}

TEST(ConnectWordsTest, StageLabelsAndAbsentSentences)
{
    EXPECT_EQ(HostWait::stageLabel(0, "Studio"), "Found");
    EXPECT_EQ(HostWait::stageLabel(2, "Studio"), "Connected to Kovra, waiting for Studio to answer");
    EXPECT_EQ(HostWait::stageLabel(3, "Studio"), "Waiting for its screen");
    EXPECT_EQ(HostWait::stageLabel(9, "Studio"), "Handing you the keyboard");
    const std::pair<std::optional<int>, std::string> ages[] = {
        { std::nullopt, "S isn't answering. It may be asleep or offline." },
        { 90, "S isn't answering. It may be asleep or offline." },
        { 91, "S hasn't checked in for 1 minute. It may be asleep or offline." },
        { 119, "S hasn't checked in for 1 minute. It may be asleep or offline." },
        { 120, "S hasn't checked in for 2 minutes. It may be asleep or offline." },
        { 3599, "S hasn't checked in for 59 minutes. It may be asleep or offline." },
        { 3600, "S hasn't checked in for 1 hour. It may be asleep or offline." },
        { 7200, "S hasn't checked in for 2 hours. It may be asleep or offline." },
        { 86400, "S hasn't checked in for 1 day. It may be asleep or offline." },
        { 172800, "S hasn't checked in for 2 days. It may be asleep or offline." },
    };
    for (const auto& [age, sentence] : ages)
        EXPECT_EQ(HostWait::absentSentence("S", age), sentence) << age.value_or(-1);
    EXPECT_TRUE(HostWait::troubleBody("S", 119, 5000).starts_with("The connection to S dropped"));
    EXPECT_EQ(HostWait::troubleBody("S", 120, 2100),
        "S isn't answering. It may be asleep or offline. Wake it, or open Kovra on it. Kovra keeps trying "
        "and "
        "reconnects on its own.");
    EXPECT_TRUE(HostWait::troubleBody("S", 120, 2101).starts_with("S hasn't checked in for 35 minutes."));
    EXPECT_EQ(ConnectCardStyles::named("ring"), ConnectCardStyle::ring);
    EXPECT_EQ(ConnectCardStyles::named("rail"), ConnectCardStyle::rail);
    EXPECT_EQ(ConnectCardStyles::named("Ring"), ConnectCardStyle::bleed);
    EXPECT_EQ(ConnectCardStyles::named(std::nullopt), ConnectCardStyle::bleed);
}

TEST(ConnectWordsTest, EntryKinds)
{
    const std::pair<std::string, EntryKind> cases[] = {
        { "  \n", EntryKind::empty },
        { "  K7M-2QX  ", EntryKind::code },
        { "abcdef", EntryKind::code },
        { "banana", EntryKind::code },
        { "ab cd ef", EntryKind::invalid },
        { "ABCDEI", EntryKind::invalid },
        { "ABCDE1", EntryKind::invalid },
        { "ABCDEFG", EntryKind::invalid },
        { "kovra-abc", EntryKind::room },
        { "KOVRA-abc", EntryKind::room },
        { "HTTPS://example.org/x", EntryKind::link },
        { "http://x", EntryKind::link },
        { "see KovraDesktop.COM/p/1", EntryKind::link },
        { "a.b/c", EntryKind::invalid },
    };
    for (const auto& [text, kind] : cases)
        EXPECT_EQ(EntryKinds::of(text), kind) << text;
    EXPECT_EQ(EntryKinds::code(" K7M-2QX "), "K7M2QX");
    EXPECT_EQ(EntryKinds::code("abc-def"), "ABCDEF");
    EXPECT_FALSE(EntryKinds::code("ABCDE1"));
    EXPECT_FALSE(EntryKinds::code("ÄBCDEF"));
}

TEST(DetachedBarGeometryTest, FirstPlaceAndRescue)
{
    using namespace DetachedBarGeometry;
    const QRectF screen(0, 25, 1440, 875);
    EXPECT_EQ(firstOrigin(std::nullopt, { 52, 300 }, { screen }, 0), QPointF(1364, 312.5));
    EXPECT_FALSE(firstOrigin(std::nullopt, { 52, 300 }, {}, 0));
    EXPECT_EQ(firstOrigin(std::string("{-3000, 20}"), { 52, 300 }, { screen }, 0), QPointF(-3000, 20));
    EXPECT_EQ(pointFromText("nonsense"), QPointF());
    EXPECT_EQ(pointFromText(pointText({ 12.5, -7 })), QPointF(12.5, -7));

    // Off every screen: into the main screen.
    EXPECT_EQ(rescue(QRectF(-3000, 20, 52, 300), { screen }, 0), QPointF(0, 25));
    // Already inside: stays.
    EXPECT_FALSE(rescue(QRectF(100, 100, 52, 300), { screen }, 0));
    // Straddling two screens, most of it on the second: pulled fully onto the second.
    const QRectF second(1440, 0, 1920, 1080);
    EXPECT_EQ(rescue(QRectF(1400, 100, 100, 300), { screen, second }, 0), QPointF(1440, 100));
    // Bigger than the screen: pinned to its left and top edges.
    EXPECT_EQ(rescue(QRectF(50, 50, 2000, 2000), { screen }, 0), QPointF(0, 25));
    EXPECT_FALSE(rescue(QRectF(50, 50, 52, 300), {}, 0));
}

} // namespace
} // namespace kovra
