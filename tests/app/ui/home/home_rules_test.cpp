// The home window's decisions as tables: the first section and the sidebar's highlight, the
// search's section jump, badges, the devices pane's search, order, pair and main block, the recents
// and nearby lists, a device card's words, the This Mac texts and the account chip's look.
#include "app/ui/home/home_rules.h"

#include <gtest/gtest.h>

#include <climits>

using namespace kovra;
using namespace kovra::ui::home;

namespace {

ViewerDevice device(std::string id, std::string name, std::string platform = "mac",
    std::optional<std::string> label = std::nullopt, double lastSeen = 0)
{
    ViewerDevice d;
    d.deviceId = std::move(id);
    d.name = std::move(name);
    d.platform = std::move(platform);
    d.label = std::move(label);
    d.lastSeen = lastSeen;
    return d;
}

std::vector<std::string> ids(const std::vector<ViewerDevice>& devices)
{
    std::vector<std::string> out;
    for (const auto& d : devices)
        out.push_back(d.deviceId);
    return out;
}

RecentSession recent(std::string id)
{
    return { std::move(id), "x", 0 };
}

} // namespace

TEST(HomeRules, TheFirstSectionComesOnlyFromAnExactRawValue)
{
    const std::vector<std::pair<std::optional<std::string>, RuvozozudSection>> cases {
        { "settings", RuvozozudSection::settings },
        { "thisMac", RuvozozudSection::thisMac },
        { "help", RuvozozudSection::help },
        { "Settings", RuvozozudSection::devices },
        { "thismac", RuvozozudSection::devices },
        { " settings", RuvozozudSection::devices },
        { "", RuvozozudSection::devices },
        { std::nullopt, RuvozozudSection::devices },
    };
    for (const auto& [variable, expected] : cases) {
        SCOPED_TRACE(variable.value_or("(unset)"));
        EXPECT_EQ(startingSection(variable), expected);
    }
}

TEST(HomeRules, HighlightAndTheSearchJumpFollowTheDeviceListSplit)
{
    struct Case {
        RuvozozudSection section;
        RuvozozudSection highlighted;
        RuvozozudSection afterTyping;
    };
    const std::vector<Case> cases {
        { RuvozozudSection::devices, RuvozozudSection::devices, RuvozozudSection::devices },
        { RuvozozudSection::nearby, RuvozozudSection::nearby, RuvozozudSection::nearby },
        { RuvozozudSection::recents, RuvozozudSection::recents, RuvozozudSection::recents },
        { RuvozozudSection::thisMac, RuvozozudSection::devices, RuvozozudSection::devices },
        { RuvozozudSection::help, RuvozozudSection::devices, RuvozozudSection::devices },
        { RuvozozudSection::settings, RuvozozudSection::devices, RuvozozudSection::devices },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sectionInfo(c.section).raw);
        EXPECT_EQ(highlightedRow(c.section), c.highlighted);
        EXPECT_EQ(sectionAfterSearch(c.section, "s"), c.afterTyping);
        EXPECT_EQ(sectionAfterSearch(c.section, ""), c.section) << "clearing the field jumps nowhere";
    }
}

TEST(HomeRules, BadgesCountMacsPcsAndThisComputer)
{
    const std::vector<ViewerDevice> roster { device("a", "A", "Windows"), device("b", "B", ""),
        device("c", "C", "linux"), device("d", "D", "WINDOWS") };
    const PlatformCounts counts = countPlatforms(roster);
    EXPECT_EQ(counts.macs, 2);
    EXPECT_EQ(counts.pcs, 2);
    EXPECT_EQ(
        sidebarBadge(RuvozozudSection::devices, counts, 0, 0), (SidebarBadge { "5", BadgeTint::accent }));
    EXPECT_EQ(sidebarBadge(RuvozozudSection::devices, countPlatforms({}), 0, 0),
        (SidebarBadge { "1", BadgeTint::accent }));
    EXPECT_EQ(sidebarBadge(RuvozozudSection::nearby, counts, 0, 3), std::nullopt);
    EXPECT_EQ(sidebarBadge(RuvozozudSection::nearby, counts, 2, 0), (SidebarBadge { "2", BadgeTint::ok }));
    EXPECT_EQ(sidebarBadge(RuvozozudSection::recents, counts, 2, 0), std::nullopt);
    EXPECT_EQ(sidebarBadge(RuvozozudSection::recents, counts, 0, 7), (SidebarBadge { "7", BadgeTint::ink3 }));
    EXPECT_EQ(sidebarBadge(RuvozozudSection::help, counts, 1, 1), std::nullopt);
    EXPECT_EQ(sidebarBadge(RuvozozudSection::settings, counts, 1, 1), std::nullopt);
}

TEST(HomeRules, ADeviceMatchesByItsShownNameThenItsNicknameThenItsId)
{
    const AliasOf alias = [](const std::string& id) -> std::optional<std::string> {
        if (id == "id-desk")
            return std::string("Kitchen");
        return std::nullopt;
    };
    struct Case {
        ViewerDevice device;
        std::string typed;
        bool matches;
    };
    const std::vector<Case> cases {
        { device("id-1", "Studio"), "", true },
        { device("id-1", "Studio"), "  stu\t", true },
        { device("id-1", "Studio", "mac", "Office"), "stu", false }, // a label hides the own name
        { device("id-1", "Studio", "mac", "Office"), "OFF", true },
        { device("id-1", "Studio", "mac", "   "), "stu", true }, // a blank label falls back to the name
        { device("id-x9", " ", "mac", " "), "x9", true }, // blank label and name: the id
        { device("id-desk", "Desk"), "kitch", true },
        { device("id-desk", "Desk"), "id-d", true },
        { device("id-1", "Studio"), "zzz", false },
        { device("id-1", "Mac Studio"), "  mac  ", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device.deviceId + " / '" + c.typed + "'");
        EXPECT_EQ(deviceMatches(c.device, searchQuery(c.typed), alias), c.matches);
    }
}

TEST(HomeRules, TheDevicesPaneSplitsOrdersPairsAndChoosesItsMainBlock)
{
    AllDevicesInputs in;
    in.roster = { device("m1", "Mini"), device("p1", "Tower", "windows"), device("m2", "Book"),
        device("p2", "Gamer", "Windows") };
    in.recents = { recent("m2"), recent("p2"), recent("gone") };
    in.computerName = "Ada's Desk";
    AllDevicesPlan plan = planAllDevices(in);
    EXPECT_EQ(ids(plan.macs), (std::vector<std::string> { "m2", "m1" })) << "recent first, then roster order";
    EXPECT_EQ(ids(plan.pcs), (std::vector<std::string> { "p2", "p1" }));
    ASSERT_TRUE(plan.together);
    EXPECT_EQ(plan.together->first.deviceId, "m2");
    EXPECT_EQ(plan.together->second.deviceId, "p2");
    EXPECT_EQ(plan.main, AllDevicesPlan::Main::grid);
    EXPECT_TRUE(plan.combineRow);
    EXPECT_EQ(recencyRank("never", in.recents), INT_MAX);

    // Only Macs: the two most recent of them; a search hides the combine row but keeps the grid.
    in.roster = { device("m1", "Mini"), device("m2", "Book"), device("m3", "Air") };
    in.recents = { recent("m3") };
    plan = planAllDevices(in);
    ASSERT_TRUE(plan.together);
    EXPECT_EQ(plan.together->first.deviceId, "m3");
    EXPECT_EQ(plan.together->second.deviceId, "m1");
    in.search = "mini";
    plan = planAllDevices(in);
    EXPECT_EQ(plan.main, AllDevicesPlan::Main::grid);
    EXPECT_FALSE(plan.combineRow);
    EXPECT_FALSE(plan.thisMac);

    struct Case {
        std::vector<ViewerDevice> roster;
        std::string search;
        bool loading;
        AllDevicesPlan::Main main;
        bool thisMac;
    };
    const std::vector<Case> cases {
        { {}, "", false, AllDevicesPlan::Main::installGuide, true },
        { {}, "  \t ", false, AllDevicesPlan::Main::installGuide, true },
        { {}, "", true, AllDevicesPlan::Main::grid, true }, // a fetch runs: no guide yet
        { {}, "this", false, AllDevicesPlan::Main::grid, true },
        { {}, "s m", false, AllDevicesPlan::Main::grid, true },
        { {}, "ada", false, AllDevicesPlan::Main::grid, true }, // this computer's own name
        { {}, "zebra", false, AllDevicesPlan::Main::nothingMatches, false },
        { { device("m1", "Mini") }, "zebra", false, AllDevicesPlan::Main::nothingMatches, false },
        { { device("m1", "Mini") }, "", false, AllDevicesPlan::Main::grid, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.search + "' over " + std::to_string(c.roster.size()));
        AllDevicesInputs one;
        one.roster = c.roster;
        one.search = c.search;
        one.loading = c.loading;
        one.computerName = "Ada's Desk";
        const auto p = planAllDevices(one);
        EXPECT_EQ(p.main, c.main);
        EXPECT_EQ(p.thisMac, c.thisMac);
    }
}

TEST(HomeRules, RecentsFollowTheListAndNearbyComparesTheSearchAsTyped)
{
    const std::vector<ViewerDevice> roster { device("a", "Alpha mac"), device("b", "Beta mac"),
        device("c", "Gamma") };
    const std::vector<RecentSession> recents { recent("b"), recent("a"), recent("gone") };
    EXPECT_EQ(ids(recentDevices(recents, roster, "", {})), (std::vector<std::string> { "b", "a" }));
    // Nearby promises computers only where this one can look for them (an mDNS daemon runs).
    EXPECT_EQ(std::string(deviceListWords(RuvozozudDeviceKind::nearby).emptySubtitle),
        "Computers running Kovra on this network show up here automatically.");
    EXPECT_EQ(std::string(deviceListWords(RuvozozudDeviceKind::nearby, false).emptySubtitle),
        "This computer cannot look for others on this network: no mDNS daemon (avahi-daemon) runs here. "
        "Start it to see them here, or connect by a code or a pair link.");
    EXPECT_EQ(ids(recentDevices(recents, roster, "  mac  ", {})), (std::vector<std::string> { "b", "a" }));
    EXPECT_EQ(ids(recentDevices(recents, roster, "   ", {})), (std::vector<std::string> { "b", "a" }));
    EXPECT_TRUE(recentDevices({ recent("gone") }, roster, "", {}).empty());

    const std::vector<std::string> names { "Studio", "Den  mac  box", "MAC mini" };
    EXPECT_EQ(nearbyNames(names, ""), names);
    EXPECT_EQ(nearbyNames(names, "mac"), (std::vector<std::string> { "Den  mac  box", "MAC mini" }));
    EXPECT_EQ(nearbyNames(names, "  mac  "), (std::vector<std::string> { "Den  mac  box" })) << "not trimmed";
    EXPECT_TRUE(nearbyNames(names, "   ").empty());
}

TEST(HomeRules, ATypedLinkIsListedByItsRoomWithoutItsTokenOrPairingSecret)
{
    const struct {
        const char* typed;
        const char* listed;
    } rows[] = {
        { "studio-room", "studio-room" },
        { "https://kovra.example/pair?room=kovra-m1&name=Studio#url=ws%3A%2F%2F10.0.0.5%3A7880&key=kovrakey"
          "&secret=LAN-SECRET-1",
            "kovra-m1" },
        { "kovradesktop://connect?room=den&url=wss%3A%2F%2Frelay.example&token=RELAY-TOKEN-1", "den" },
        { "https://someone:PASSWORD-1@example.com/nothing?token=RELAY-TOKEN-2#secret=LAN-SECRET-2",
            "https://example.com/nothing" },
        { "https://example.com/nothing", "https://example.com/nothing" },
    };
    for (const auto& row : rows)
        EXPECT_EQ(recentNameOfTyped(row.typed), row.listed) << row.typed;
}

TEST(HomeRules, ADeviceCardNamesItsPlatformNameAndHowItIsReached)
{
    const double now = 2'000'000'000;
    struct Case {
        bool onLAN;
        double lastSeen;
        LinkBadge badge;
    };
    const std::vector<Case> badges {
        { true, now - 90 * 86400, LinkBadge::nearby },
        { false, 0, LinkBadge::relay },
        { false, now - 604800, LinkBadge::relay },
        { false, now - 604801, LinkBadge::offline },
        { false, now - 60, LinkBadge::relay },
    };
    for (const auto& c : badges)
        EXPECT_EQ(linkBadge(c.onLAN, c.lastSeen, now), c.badge) << c.lastSeen;
    EXPECT_STREQ(linkBadgeText(LinkBadge::offline), "OFFLINE");

    auto words
        = deviceCardWords(device("id-1", "Studio Mac", "mac", std::nullopt, now - 120), "Desk", false, now);
    EXPECT_FALSE(words.pc);
    EXPECT_EQ(words.title, "Desk");
    EXPECT_EQ(words.subtitle, "Mac · Studio Mac · 2m ago");
    words = deviceCardWords(device("id-1", "Studio Mac"), std::nullopt, true, now);
    EXPECT_EQ(words.title, "Studio Mac");
    EXPECT_EQ(words.subtitle, "Mac · on this network");
    words = deviceCardWords(device("id-7", "", "wInDoWs"), std::nullopt, false, now);
    EXPECT_TRUE(words.pc);
    EXPECT_EQ(words.title, "id-7");
    EXPECT_EQ(words.subtitle, "Windows · unknown");
    // The title is trimmed, the own name is not: a padded name shows a second time.
    words = deviceCardWords(device("id-2", " Den "), std::nullopt, true, now);
    EXPECT_EQ(words.title, "Den");
    EXPECT_EQ(words.subtitle, "Mac ·  Den  · on this network");
}

TEST(HomeRules, ThisMacTextsFollowThePhaseAndTheViewers)
{
    using P = HostController::Phase;
    struct Case {
        P phase;
        int viewers;
        bool fullCard;
        std::string band;
        std::string link;
        std::string subtitle;
        PillWords pill;
    };
    const std::vector<Case> cases {
        { P::off, 0, false, "This computer is not sharing: sharing is off until you start it. Select Let others reach it to start.", "Let others reach it ›", "Not publishing",
            { "OFF", PillWords::Tint::ink3, false } },
        { P::ready, 0, false, "This computer is sharing. Nobody is watching right now.", "Manage ›",
            "Reachable from your devices", { "READY", PillWords::Tint::ok, false } },
        { P::viewed, 1, true, "1 device is viewing this computer right now", "Who can reach it",
            "1 device connected", { "LIVE", PillWords::Tint::accent, true } },
        { P::viewed, 3, true, "3 devices are viewing this computer right now", "Who can reach it",
            "3 devices connected", { "LIVE · 3", PillWords::Tint::accent, true } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subtitle);
        const BandWords band = thisMacBand(c.phase, c.viewers);
        EXPECT_EQ(band.fullCard, c.fullCard);
        EXPECT_EQ(band.text, c.band);
        EXPECT_EQ(band.link, c.link);
        EXPECT_EQ(thisMacSubtitle(c.phase, c.viewers), c.subtitle);
        EXPECT_EQ(thisMacPill(c.phase, c.viewers), c.pill);
    }
    // A missing part is the reason said while off; a sharing host has none to say.
    const std::string missing = "its media server (zadivur-server) is not installed";
    EXPECT_EQ(thisMacBand(P::off, 0, missing).text,
        "This computer is not sharing: its media server (zadivur-server) is not installed.");
    EXPECT_EQ(thisMacBand(P::ready, 0, missing).text, "This computer is sharing. Nobody is watching right now.");
    // Without a missing part, the start's reason and what to do about it.
    EXPECT_EQ(thisMacBand(P::off, 0, {}, "no network address and no relay", "Connect it.").text,
        "This computer is not sharing: no network address and no relay. Connect it.");
    EXPECT_EQ(thisMacBand(P::off, 0, {}, "the relay did not answer").text,
        "This computer is not sharing: the relay did not answer.");
    // Off with no reason but the screen grant: the grant is the cause, not a start nobody made.
    EXPECT_EQ(thisMacBand(P::off, 0, {}, {}, {}, false).text,
        "This computer is not sharing: it cannot read its screen from the X server (Screen capture). "
        "Select Let others reach it to see why.");
    // Listening on this computer alone, it is reachable from nothing else.
    EXPECT_EQ(thisMacSubtitle(P::ready, 0, {}, true), "Reachable only from this computer");
    EXPECT_EQ(lanValue(false, "ws://10.0.0.2:7880"), "relay only");
    EXPECT_EQ(lanValue(true, "ws://127.0.0.1:7880"), "ws://127.0.0.1:7880");
    EXPECT_FALSE(connectEnabled("", std::nullopt));
    EXPECT_FALSE(connectEnabled(" \t ", std::nullopt));
    EXPECT_TRUE(connectEnabled("\n", std::nullopt)) << "only spaces and tabs are trimmed here";
    EXPECT_TRUE(connectEnabled("room-1", std::nullopt));
    EXPECT_FALSE(connectEnabled("room-1", std::string("desk-1")));
}

TEST(HomeRules, TheAccountChipShowsOneButtonForTheMoment)
{
    using B = ChipLook::Button;
    struct Case {
        bool signedIn;
        std::optional<std::string> email;
        bool waiting;
        bool busy;
        ChipLook look;
    };
    const std::string out = "Sign in for all your devices";
    const std::vector<Case> cases {
        { true, "ada@example.com", false, false, { true, "Signed in with ada@example.com", B::signOut } },
        { true, std::nullopt, false, false, { true, "Signed in", B::signOut } },
        { true, "", false, false, { true, "Signed in", B::signOut } },
        { false, std::nullopt, true, true, { false, out, B::cancel } }, // the browser wait wins over busy
        { false, std::nullopt, false, true, { false, out, B::busy } },
        { false, std::nullopt, false, false, { false, out, B::signIn } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(accountChipLook(c.signedIn, c.email, c.waiting, c.busy), c.look) << c.look.text;
}

TEST(HomeRules, APairRequestSaysWhenItAsked)
{
    const double now = 1'800'000'000;
    EXPECT_EQ(askedWhen(0, now), "");
    EXPECT_EQ(askedWhen(now - 10, now), "asked just now");
    EXPECT_EQ(askedWhen(now + 30, now), "asked just now");
    EXPECT_EQ(askedWhen(now - 180, now), "asked 3 min ago");
    EXPECT_EQ(askedWhen(now - 7300, now), "asked 2 h ago");
    EXPECT_EQ(askedWhen(now - 3 * 86400, now).rfind("asked on ", 0), 0u);
}

namespace kovra::ui::home {
namespace {

TEST(HomeWindowFit, TheWindowFitsTheScreensFreeArea)
{
    struct Case {
        QSize area;
        QSize fitted;
    };
    const Case cases[] = {
        { { 1920, 1050 }, { 1040, 780 } },
        { { 1280, 690 }, { 1040, 650 } }, // a 720-pixel screen less its panel
        { { 800, 560 }, { 800, 520 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(fitWithin({ 1040, 780 }, { 900, 640 }, c.area), c.fitted) << c.area.height();
}

} // namespace
} // namespace kovra::ui::home
