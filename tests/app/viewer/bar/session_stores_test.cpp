#include "app/viewer/bar/device_faces.h"
#include "app/viewer/bar/session_figures.h"
#include "app/viewer/bar/session_prefs.h"
#include "app/viewer/input/local_shortcuts.h"
#include "support/temp_home.h"

#include <QDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kovra {
namespace {

using viewer::kDefaultLockChord;
using viewer::kDefaultReleaseChord;

platform::Defaults testDefaults(const test::TempHome& home)
{
    return platform::Defaults(QDir(home.path()).filePath("stores.ini").toStdString());
}

TEST(FullScreenPrefsTest, AlwaysForAllDefaultsOnAndDevicesStaySorted)
{
    test::TempHome home;
    auto defaults = testDefaults(home);
    EXPECT_TRUE(FullScreenPreference::alwaysForAll(defaults));
    FullScreenPreference::setAlwaysForAll(false, defaults);
    EXPECT_FALSE(FullScreenPreference::alwaysForAll(defaults));

    FullScreenDevices devices(defaults);
    devices.toggle("zeta");
    devices.toggle("alpha");
    devices.toggle("mid");
    devices.toggle("mid");
    EXPECT_EQ(defaults.value("viewer_fullscreen_devices")->toStringList(), (QStringList { "alpha", "zeta" }));
    EXPECT_EQ(FullScreenDevices(defaults).deviceIds(), (std::set<std::string> { "alpha", "zeta" }));
}

TEST(SessionOpenOriginTest, MarksCountOnceAndForUnderAMinute)
{
    SessionOpenOrigin origin;
    origin.markAutomatic({ "a", "b", "c", "d" }, 1000);
    EXPECT_TRUE(origin.takeAutomatic("a", 1059));
    EXPECT_FALSE(origin.takeAutomatic("a", 1059)); // used
    EXPECT_FALSE(origin.takeAutomatic("b", 1060));
    EXPECT_FALSE(origin.takeAutomatic("b", 1001)); // removed by the late take
    EXPECT_FALSE(origin.takeAutomatic("c", 999)); // dated after now
    origin.clear({ "d" });
    EXPECT_FALSE(origin.takeAutomatic("d", 1001));
}

TEST(RecentSessionsTest, RecordsNewestFirstAndStoresTimesFrom2001)
{
    test::TempHome home;
    auto defaults = testDefaults(home);
    double now = 1'800'000'000.25;
    RecentSessions recents(defaults, [&] { return now; });
    for (int i = 0; i < 13; ++i) {
        recents.record("d" + std::to_string(i), "Device " + std::to_string(i));
        now += 1;
    }
    ASSERT_EQ(recents.items().size(), 12u);
    EXPECT_EQ(recents.items().front().deviceId, "d12");
    EXPECT_EQ(recents.items().back().deviceId, "d1"); // the oldest went
    recents.record("d10", "Device ten");
    EXPECT_EQ(recents.items().size(), 12u);
    EXPECT_EQ(recents.items()[0].name, "Device ten");
    EXPECT_EQ(std::count_if(recents.items().begin(), recents.items().end(),
                  [](const RecentSession& r) { return r.deviceId == "d10"; }),
        1);
    recents.record("", "Help");
    recents.record("", "Help");
    EXPECT_EQ(recents.items()[1].deviceId, "");
    EXPECT_EQ(recents.items()[0].id(), "Help-1800000013.25");

    // The stored "at" counts from 2001-01-01, and reads back as the same moment.
    const auto stored = nlohmann::json::parse(defaults.data("ruvozozud_recents_v1")->toStdString());
    EXPECT_DOUBLE_EQ(stored[0]["at"].get<double>(), 1'800'000'013.25 - 978307200);
    RecentSessions reloaded(defaults, [&] { return now; });
    EXPECT_EQ(reloaded.items(), recents.items());
}

TEST(RecentSessionsTest, LongAndCorruptLists)
{
    test::TempHome home;
    auto defaults = testDefaults(home);
    std::vector<RecentSession> twenty;
    for (int i = 0; i < 20; ++i)
        twenty.push_back({ "x" + std::to_string(i), "X", 100.0 * i });
    defaults.setData("ruvozozud_recents_v1", RecentSessions::encode(twenty));
    RecentSessions loaded(defaults, [] { return 5e9; });
    EXPECT_EQ(loaded.items().size(), 20u);
    loaded.record("new", "New");
    EXPECT_EQ(loaded.items().size(), 12u);

    defaults.setData("ruvozozud_recents_v1", QByteArray("{not json"));
    RecentSessions corrupt(defaults, [] { return 5e9; });
    EXPECT_TRUE(corrupt.items().empty());
    corrupt.record("one", "One");
    EXPECT_EQ(RecentSessions::decode(*defaults.data("ruvozozud_recents_v1"))->size(), 1u);
    EXPECT_EQ(RecentSessions::decode(R"([{"deviceId":"a","name":"A"}])"), std::nullopt);
}

TEST(RebuildLedgerTest, CausesAndSummaries)
{
    const struct {
        const char* reason;
        RebuildCause cause;
    } causes[] = { { "Moved to the cable", RebuildCause::legMove },
        { "leg switch after no publisher", RebuildCause::legMove },
        { "fresh credentials", RebuildCause::newOpen }, { "A NEW OPEN", RebuildCause::newOpen },
        { "requested by the person", RebuildCause::person },
        { "saw no publisher for 8 s", RebuildCause::hostStopped },
        { "track loss", RebuildCause::hostStopped }, { "", RebuildCause::link },
        { "ICE failed", RebuildCause::link } };
    for (const auto& c : causes)
        EXPECT_EQ(RebuildCauses::of(c.reason), c.cause) << c.reason;

    RebuildLedger ledger;
    EXPECT_EQ(ledger.summaryFor("kovra-a"), std::nullopt);
    EXPECT_EQ(ledger.note("kovra-a", "ICE failed", 1), "Rebuilt 1 time: 1 link trouble");
    ledger.note("kovra-a", "moved to the cable", 2);
    EXPECT_EQ(ledger.note("kovra-a", "leg switch", 3), "Rebuilt 3 times: 2 moved legs, 1 link trouble");
    EXPECT_EQ(ledger.byDevice->at("kovra-a").help(),
        "Rebuilt 3 times: 2 moved legs, 1 link trouble\nLast: the session moved to another way of reaching "
        "the host.");
    EXPECT_EQ(RebuildLedger::Tally().summary(), "No rebuilds this session.");
    EXPECT_EQ(RebuildLedger::Tally().help(), "No rebuilds this session.");

    // The last reason in words, never the network library's text: a refused join is the host not
    // answering, and what to check.
    const std::string retrying = " This session tries again by itself.";
    const struct {
        const char* reason;
        std::string words;
    } said[] = {
        { "reconnect failed: Network error(Validation request failed: Connection refused)",
            "the host did not answer: nothing takes connections at its address. Check that Kovra Desktop "
            "runs there and shares its screen."
                + retrying },
        { "connect failed: Network error(Validation request failed: Host not found)",
            "this computer could not find the host's address. Check that both are on the same network."
                + retrying },
        { "reconnect failed: Network error(Network is unreachable)",
            "this computer has no way to the host's network. Check that it is connected." + retrying },
        { "reconnect failed: Timed out",
            "the host took too long to answer. Check that it is awake and on the network." + retrying },
        { "network changed to Wi-Fi (wlan0)",
            "this computer's network changed; the session joined again on the new one." },
        { "frozen picture: no frame for 6 s", "the picture stopped moving; the session joined again." },
        { "requested by the person watching", "you asked to reconnect." },
        { "terminal disconnect (Server shutdown)", "the link to the host dropped." + retrying },
    };
    for (const auto& c : said) {
        EXPECT_EQ(RebuildCauses::inWords(c.reason), c.words) << c.reason;
        const std::string words = RebuildCauses::inWords(c.reason);
        for (const char* raw :
            { "Network error", "Validation", "request failed", "Timed out", "Server shutdown" })
            EXPECT_EQ(words.find(raw), std::string::npos) << c.reason;
    }
}

TEST(HealthStripTest, Fields)
{
    HealthFigures unknown;
    EXPECT_EQ(HealthStrip::fields(unknown, "en_US"),
        (std::vector<std::string> {
            "Decode –", "Encode –", "Network – –", "Bitrate –", "Codec –", "Resolution –" }));

    HealthFigures f;
    f.decodeMs = "4.2";
    f.rtt = "34";
    f.lossPct = "0.5";
    f.kbps = "12500";
    f.res = "1920×1080";
    f.health = { { "encMs", 3.14159 }, { "codec", QString("hevc") }, { "chroma", QString("444") },
        { "depth", QString("10") } };
    EXPECT_EQ(HealthStrip::fields(f, "en_US"),
        (std::vector<std::string> { "Decode 4.2 ms", "Encode 3.1 ms", "Network 34 ms 0.5% loss",
            "Bitrate 12,500 kbps", "Codec hevc 4:4:4 10-bit", "Resolution 1920×1080" }));

    f.rtt = "34ms";
    f.kbps = "12.5";
    f.health = { { "rtt", 12.6 }, { "codec", 7 }, { "chroma", QString("4:2:0") } };
    auto fields = HealthStrip::fields(f, "en_US");
    EXPECT_EQ(fields[2], "Network 13 ms 0.5% loss");
    EXPECT_EQ(fields[3], "Bitrate 12.5 kbps");
    EXPECT_EQ(fields[4], "Codec –"); // a codec sent as a number is absent
    f.health = { { "codec", QString("h264") }, { "chroma", QString("4:2:0") }, { "depth", qInf() } };
    fields = HealthStrip::fields(f, "en_US");
    EXPECT_EQ(fields[2], "Network 34ms 0.5% loss");
    EXPECT_EQ(fields[4], "Codec h264 4:2:0");
}

TEST(HealthStripTest, FiguresOfALiveSessionKeepNumbersAndTextsOfTheHostsSample)
{
    viewer::SessionStats::Figures stats;
    stats.decodeMs = "4.2";
    stats.rtt = "34";
    const auto sample = nlohmann::json::parse(R"({"t":"health","encMs":3.5,"depth":18446744073709551615,
        "codec":"hevc","chroma":["4","4","4"],"rtt":null,"big":-7})");
    const HealthFigures f = HealthStrip::figures(stats, sample);
    EXPECT_EQ(f.decodeMs, "4.2");
    EXPECT_EQ(f.rtt, "34");
    EXPECT_EQ(f.kbps, "–");
    EXPECT_EQ(HealthStrip::healthNumber(f.health, "encMs"), 3.5);
    EXPECT_EQ(HealthStrip::healthNumber(f.health, "big"), -7);
    EXPECT_GT(HealthStrip::healthNumber(f.health, "depth").value_or(0), 1e19) << "unsigned, not wrapped";
    EXPECT_EQ(HealthStrip::healthString(f.health, "codec"), "hevc");
    EXPECT_EQ(f.health.count("chroma"), 0u) << "an array is left out";
    EXPECT_EQ(f.health.count("rtt"), 0u) << "null is left out";
    EXPECT_TRUE(HealthStrip::figures(stats, nlohmann::json::array()).health.empty());
}

TEST(LocalShortcutsTest, RefusalsAndParsing)
{
    constexpr std::uint64_t cmd = 0x100000, ctl = 0x40000, opt = 0x80000, shift = 0x20000, caps = 0x10000;
    const struct {
        LocalKey chord;
        std::optional<ShortcutRefusal> refusal;
    } cases[] = {
        // Super+L locks a Linux desktop, Alt+Tab switches its windows, Alt+F4 closes one.
        { { 37, cmd }, ShortcutRefusal { ShortcutRefusal::Kind::keptByDesktop, "locking the screen" } },
        { { 37, cmd | caps }, ShortcutRefusal { ShortcutRefusal::Kind::keptByDesktop, "locking the screen" } },
        { { 48, opt }, ShortcutRefusal { ShortcutRefusal::Kind::keptByDesktop, "switching windows" } },
        { { 118, opt }, ShortcutRefusal { ShortcutRefusal::Kind::keptByDesktop, "closing the window" } },
        { { 12, cmd }, std::nullopt },
        { { 9, cmd }, ShortcutRefusal { ShortcutRefusal::Kind::usedByApp, "paste" } },
        { { 40, shift }, ShortcutRefusal { ShortcutRefusal::Kind::needsModifier, "" } },
        { { 63, ctl | opt }, ShortcutRefusal { ShortcutRefusal::Kind::globeKey, "" } },
        { { 37, ctl | opt | shift }, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(KovraShortcuts::refusal(c.chord), c.refusal) << c.chord.code;
    EXPECT_EQ(ShortcutRefusal({ ShortcutRefusal::Kind::keptByDesktop, "locking the screen" }).message(),
        "Your desktop keeps that for locking the screen.");
    EXPECT_EQ(ShortcutRefusal({ ShortcutRefusal::Kind::needsModifier, "" }).message(),
        "Add Ctrl, Alt or Super, so ordinary typing never sets it off.");

    for (const char* bad : { "40", "40:", ":917504", "-1:917504", "70000:917504", "40:x", "1:2:3" })
        EXPECT_EQ(KovraShortcuts::parse(QVariant(QString(bad))), std::nullopt) << bad;
    EXPECT_EQ(KovraShortcuts::parse(QVariant(QString("37:983040"))), (LocalKey { 37, 917504 }));
    EXPECT_EQ(KovraShortcuts::parse(std::nullopt), std::nullopt);

    using A = KovraShortcutAction;
    const LocalKey lockDefault = kDefaultLockChord;
    EXPECT_EQ(KovraShortcuts::resolve(
                  { { A::releaseCapture, { 37, 0xE0000 } }, { A::toggleLock, { 37, 0xE0000 } } }),
        (KovraShortcuts::Chords { { A::releaseCapture, { 37, 0xE0000 } }, { A::toggleLock, lockDefault } }));
    EXPECT_EQ(KovraShortcuts::resolve({ { A::releaseCapture, lockDefault }, { A::toggleLock, lockDefault } }),
        (KovraShortcuts::Chords {
            { A::releaseCapture, lockDefault }, { A::toggleLock, kDefaultReleaseChord } }));
}

TEST(LocalShortcutsTest, SetResetAndInstall)
{
    test::TempHome home;
    auto defaults = testDefaults(home);
    std::vector<std::pair<LocalKey, LocalKey>> installed;
    KovraShortcuts shortcuts(defaults, [&](LocalKey r, LocalKey l) { installed.push_back({ r, l }); });
    using A = KovraShortcutAction;
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed.back(), std::make_pair(kDefaultReleaseChord, kDefaultLockChord));

    const auto refused = shortcuts.set(kDefaultReleaseChord, A::toggleLock);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message(), "Kovra already uses that for release keyboard capture.");

    const LocalKey l { 37, 0xE0000 | 0x10000 }; // Caps Lock is never stored
    EXPECT_EQ(shortcuts.set(l, A::releaseCapture), std::nullopt);
    EXPECT_EQ(defaults.string("kovra.shortcuts.releaseCapture"), "37:917504");
    EXPECT_EQ(installed.back().first, (LocalKey { 37, 0xE0000 }));
    EXPECT_EQ(shortcuts.set(kDefaultReleaseChord, A::releaseCapture), std::nullopt);
    EXPECT_FALSE(defaults.contains("kovra.shortcuts.releaseCapture"));

    // Swapping needs a free chord in between; a reset onto the other's chord is refused.
    EXPECT_TRUE(shortcuts.set(kDefaultLockChord, A::releaseCapture));
    EXPECT_EQ(shortcuts.set({ 37, 0xE0000 }, A::toggleLock), std::nullopt);
    EXPECT_EQ(shortcuts.set(kDefaultLockChord, A::releaseCapture), std::nullopt);
    const auto resetRefused = shortcuts.reset(A::toggleLock);
    ASSERT_TRUE(resetRefused);
    EXPECT_EQ(resetRefused->what, "release keyboard capture");
    EXPECT_EQ(shortcuts.reset(A::releaseCapture), std::nullopt);
    EXPECT_EQ(shortcuts.chord(A::releaseCapture), kDefaultReleaseChord);
}

ViewerDevice device(std::string id, std::string name, std::string platform = "mac")
{
    ViewerDevice d;
    d.deviceId = std::move(id);
    d.name = std::move(name);
    d.platform = std::move(platform);
    return d;
}

TEST(DeviceFacesTest, FacetStore)
{
    test::TempHome home;
    auto defaults = testDefaults(home);
    const struct {
        std::optional<std::string> stored;
        KovraFacet facet;
    } cases[] = { { std::nullopt, KovraFacet::dashboard }, { "command", KovraFacet::command },
        { "COMMAND", KovraFacet::dashboard }, { "other", KovraFacet::dashboard } };
    for (const auto& c : cases) {
        if (c.stored)
            defaults.setString("kovra_facet_v1", *c.stored);
        EXPECT_EQ(FacetStore(defaults).selected(), c.facet);
    }
    FacetStore store(defaults);
    store.select(KovraFacet::simple);
    EXPECT_EQ(defaults.string("kovra_facet_v1"), "simple");
    EXPECT_EQ(KovraFacets::accessibilityLabel(KovraFacet::simple, true), "Simple, selected");
    EXPECT_EQ(KovraFacets::accessibilityLabel(KovraFacet::command, false), "Command");
}

TEST(DeviceFacesTest, PrimaryDeviceAndCommandRows)
{
    const std::vector<ViewerDevice> devices { device("a", "Alpha"), device("b", "Mac mini"),
        device("c", "Gamer", "Windows") };
    const auto onLAN = [](const ViewerDevice& d) { return d.deviceId == "c"; };
    const auto none = [](const ViewerDevice&) { return false; };
    EXPECT_EQ(DeviceFaces::primaryIndex(devices, std::nullopt, onLAN), 2u);
    EXPECT_EQ(DeviceFaces::primaryIndex(devices, std::nullopt, none), 0u);
    EXPECT_EQ(DeviceFaces::primaryIndex(devices, std::string("b"), onLAN), 1u);
    EXPECT_EQ(DeviceFaces::primaryIndex(devices, std::string("gone"), onLAN), 2u);
    EXPECT_EQ(DeviceFaces::primaryIndex({}, std::nullopt, onLAN), std::nullopt);
    EXPECT_TRUE(DeviceFaces::isPC(device("x", "X", "WINDOWS")));

    const auto alias = [](const std::string& id) {
        return id == "b" ? std::optional<std::string>("Studio") : std::nullopt;
    };
    const auto ids = [&](const std::string& query) {
        std::string out;
        for (const auto& d : DeviceFaces::commandRows(devices, query, alias))
            out += d.deviceId;
        return out;
    };
    const struct {
        const char* query;
        const char* ids;
    } cases[] = { { "", "abc" }, { "stu", "b" }, { "MAC", "ab" }, { "ma", "ab" }, { "pc", "c" },
        { "win", "c" }, { "c", "abc" }, { "mini", "" }, { " ", "c" }, { "xyz", "" } };
    for (const auto& c : cases)
        EXPECT_EQ(ids(c.query), c.ids) << "'" << c.query << "'";
    EXPECT_EQ(DeviceFaces::emptyCommandMessage("xyz"), "No matches for “xyz”.");
    EXPECT_EQ(DeviceFaces::emptyCommandMessage(""),
        "No devices to open from here yet. Switch to Dashboard to pair one.");
    EXPECT_EQ(DeviceFaces::commandSubmit(DeviceFaces::commandRows(devices, "", alias), false)->deviceId, "a");
    EXPECT_EQ(DeviceFaces::commandSubmit(devices, true), std::nullopt);
    EXPECT_EQ(DeviceFaces::commandSubmit({}, false), std::nullopt);

    ViewerDevice blank = device("id9", "  Den \n");
    blank.label = "   ";
    EXPECT_EQ(DeviceFaces::displayName(blank, alias), "Den");
    EXPECT_EQ(DeviceFaces::displayName(device("id8", ""), alias), "id8");
}

} // namespace
} // namespace kovra
