// The Kovra Lock block's network rules and rows, the usage figures and groups, and the idle
// sessions' device list and menus, as tables over their states.
#include "app/settings/blocks/lock_rows.h"
#include "app/settings/blocks/opening_rows.h"
#include "app/settings/blocks/usage_rows.h"

#include <gtest/gtest.h>

using namespace kovra;
using namespace kovra::settings;
using Keys = std::vector<std::string>;

namespace {

KovraLockTrustedNetwork home()
{
    return { "naabbccddeeff", "Home", "wifi", { "192.168.1.0/24" }, { "aa:bb:cc:dd:ee:ff" }, std::nullopt };
}

KovraLockNetReading reading(std::vector<KovraLockLink> links)
{
    return { std::move(links), true, 30 };
}

KovraLockLink wifi(std::string address, std::string mac)
{
    return { "wlan0", std::move(address), "192.168.1.1", std::move(mac), "HomeNet", true };
}

} // namespace

TEST(LockRows, RowsByMode)
{
    LockFacts facts;
    facts.mode = KovraLockMode::always;
    EXPECT_EQ(kovraLockRows(facts).keys(), (Keys { "mode", "after", "lockNow" }));
    EXPECT_FALSE(kovraLockRows(facts).find("after")->dimmed);
    facts.mode = KovraLockMode::off;
    EXPECT_EQ(kovraLockRows(facts).keys(), (Keys { "mode", "after", "lockNow" }));
    EXPECT_TRUE(kovraLockRows(facts).find("after")->dimmed);
    facts.mode = KovraLockMode::trusted;
    EXPECT_EQ(kovraLockRows(facts).keys(), (Keys { "mode", "after", "now", "lockNow" }));
    facts.networks = { home() };
    facts.connected = { "naabbccddeeff" };
    const auto g = kovraLockRows(facts);
    EXPECT_EQ(g.keys(), (Keys { "mode", "after", "network:naabbccddeeff", "now", "lockNow" }));
    EXPECT_EQ(g.find("network:naabbccddeeff")->detail,
        "Wi-Fi \u00b7 192.168.1.0/24 \u00b7 router aa:bb:cc:dd:ee:ff \u00b7 connected now");
    EXPECT_EQ(
        g.find("lockNow")->detail, "Shortcut: \u2303\u2325\u2318L. Unlock here with your login password.");
}

TEST(LockRows, TagsAndDescriptions)
{
    EXPECT_EQ(lockModeForTag("always"), KovraLockMode::always);
    EXPECT_EQ(lockModeForTag("off"), KovraLockMode::off);
    EXPECT_EQ(lockModeForTag("Always"), KovraLockMode::trusted);
    for (const auto& [tag, minutes] : std::vector<std::pair<std::string, long long>> {
             { "5", 5 }, { "15", 15 }, { "", 5 }, { "x", 5 }, { "3m", 5 }, { "-2", -2 } })
        EXPECT_EQ(lockMinutesForTag(tag), minutes) << tag;
    EXPECT_EQ(lockMinuteOptions()[0].title, "1 min");
    EXPECT_EQ(lockMinuteOptions()[3].tag, "30");

    auto two = home();
    two.kind = "hotspot";
    two.subnets = { "172.20.10.0/28", "192.168.1.0/24" };
    two.gatewayMACs = { "aa:bb:cc:dd:ee:ff", "11:22:33:44:55:66" };
    EXPECT_EQ(describeNetwork(two, false),
        "iPhone hotspot \u00b7 172.20.10.0/28, 192.168.1.0/24 \u00b7 router aa:bb:cc:dd:ee:ff, "
        "11:22:33:44:55:66");
    two.kind = "wired";
    EXPECT_EQ(describeNetwork(two, false).substr(0, 5), "Wired");
}

TEST(LockRows, ConnectedTrustableAndNowLine)
{
    const std::vector<KovraLockTrustedNetwork> nets { home() };
    EXPECT_TRUE(connectedNetworkIDs(std::nullopt, nets).empty());
    EXPECT_EQ(connectedNetworkIDs(reading({ wifi("192.168.1.20", "AA:BB:CC:DD:EE:FF") }), nets),
        (std::set<std::string> { "naabbccddeeff" }));
    // The router matches but the address lies outside the range.
    EXPECT_TRUE(connectedNetworkIDs(reading({ wifi("10.0.0.20", "aa:bb:cc:dd:ee:ff") }), nets).empty());
    EXPECT_TRUE(connectedNetworkIDs(reading({ wifi("192.168.1.20", "aa:bb:cc:dd:ee:00") }), nets).empty());

    const auto untrusted = KovraLockTrust::no("no trusted network");
    const auto one = reading({ wifi("192.168.1.20", "aa:bb:cc:dd:ee:01") });
    const auto entry = trustableNetwork(one, untrusted);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->gatewayMACs, (std::vector<std::string> { "aa:bb:cc:dd:ee:01" }));
    EXPECT_EQ(lockNowLine(one, untrusted, 5, true),
        "On a network you have not trusted: 192.168.1.20, router aa:bb:cc:dd:ee:01. Kovra Lock engages after "
        "5 minutes with no input.");
    // Trusted already, two links at once, no reading, an unreadable router: nothing to trust.
    EXPECT_FALSE(trustableNetwork(one, KovraLockTrust::yes("Home", "router")));
    const auto both = reading({ wifi("192.168.1.20", "aa:bb:cc:dd:ee:01"),
        { "eth0", "10.0.0.3", "10.0.0.1", "11:22:33:44:55:66", "", false } });
    EXPECT_FALSE(trustableNetwork(both, untrusted));
    EXPECT_FALSE(trustableNetwork(std::nullopt, untrusted));
    EXPECT_FALSE(trustableNetwork(reading({ wifi("192.168.1.20", "") }), untrusted));
    EXPECT_EQ(lockNowLine(both, untrusted, 1, false),
        "Not on a trusted network (no trusted network). Kovra Lock engages after 1 minute with no input.");
    EXPECT_EQ(lockNowLine(std::nullopt, KovraLockTrust::no("no network"), 5, false),
        "Not on a trusted network (no network). Kovra Lock engages after 5 minutes with no input.");
    EXPECT_EQ(lockNowLine(one, KovraLockTrust::yes("Home", "router"), 5, false),
        "On Home. Kovra Lock stays off here.");
}

TEST(UsageRows, FiguresAndTexts)
{
    EXPECT_EQ(unusedTitle(29), "Not used yet (29 days of history so far)");
    EXPECT_EQ(unusedTitle(1), "Not used yet (1 day of history so far)");
    EXPECT_EQ(unusedTitle(0), "Not used yet (0 days of history so far)");
    EXPECT_EQ(unusedTitle(30), "Not used in the last 30 days");
    EXPECT_EQ(usageCell(0), "\u2013");
    EXPECT_EQ(usageCell(2), "2");
    EXPECT_EQ(sessionsText(0, 3, 12), "0 this week \u00b7 3 this month \u00b7 12 this year");
    EXPECT_EQ(firstPictureText(std::nullopt), "Not measured yet");
    EXPECT_EQ(firstPictureText(1234), "1.2 s");
    EXPECT_EQ(firstPictureText(850), "0.8 s");
    EXPECT_EQ(firstPictureText(0), "0.0 s");
    EXPECT_EQ(usageRowAccessibleName({ "ribbon.fit", "Fit", "ribbon", 0, 3, 9 }),
        "Fit: 0 in the last 7 days, 3 in the last 30 days, 9 in the last year");
    EXPECT_EQ(usageVisibleRows(23, false), 10u);
    EXPECT_EQ(usageVisibleRows(23, true), 23u);
    EXPECT_EQ(usageVisibleRows(4, false), 4u);
    EXPECT_EQ(usageFootTitle(23, false), "Show all 23");
    EXPECT_EQ(usageFootTitle(23, true), "Show few");
    EXPECT_FALSE(usageFootTitle(10, false));
    EXPECT_EQ(unusedText({ "Fit", "Lock" }), "Fit  \u00b7  Lock");
}

TEST(UsageRows, GroupsOverTheirStates)
{
    UsageSummary usage;
    const auto hidden = usageRows(usage, true);
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0].keys(), (Keys { "hidden" }));

    auto empty = usageRows(usage, false);
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_EQ(empty[0].keys(), (Keys { "whatYouUse", "nothingYet" }));
    EXPECT_EQ(empty[1].keys(), (Keys { "sessionsOpened", "firstPicture" }));

    usage.recording = false;
    usage.rows = { { "ribbon.fit", "Fit", "ribbon", 2, 2, 2 } };
    usage.coverageDays = 12;
    auto some = usageRows(usage, false);
    ASSERT_EQ(some.size(), 3u);
    EXPECT_EQ(some[0].keys(), (Keys { "whatYouUse", "notRecording", "table" }));
    EXPECT_EQ(some[2].title, "Not used yet (12 days of history so far)");
    EXPECT_EQ(some[2].keys(), (Keys { "allUsed" }));
    usage.unused = { "Lock" };
    EXPECT_EQ(usageRows(usage, false)[2].keys(), (Keys { "unused" }));
}

TEST(OpeningRows, DeviceListMenusAndChanges)
{
    auto device = [](std::string id, std::string name) {
        ViewerDevice d;
        d.deviceId = std::move(id);
        d.name = std::move(name);
        return d;
    };
    // This computer never lists itself, with or without the prefix; names sort case-insensitively
    // and stably; a nickname labels the row but the roster name sorts it.
    const std::vector<ViewerDevice> roster { device("kovra-self", "Zed"), device("kovra-b", "Beta"),
        device("kovra-a", "alpha"), device("c", "beta"), device("self", "Self again") };
    const auto rows = idleDeviceRows(roster, "self", { { "kovra-a", "Attic" } }, { { "b", 30 } });
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].label, "Attic");
    EXPECT_EQ(rows[1].deviceId, "kovra-b");
    EXPECT_EQ(rows[2].deviceId, "c");
    EXPECT_FALSE(rows[1].usesDefault);
    EXPECT_TRUE(rows[2].usesDefault);
    const auto g = idleSessionsRows(rows);
    EXPECT_EQ(g.keys(), (Keys { "default", "device:kovra-a", "device:kovra-b", "device:c" }));
    EXPECT_EQ(g.find("device:kovra-a")->detail, "Uses the setting above");
    EXPECT_FALSE(g.find("device:kovra-b")->detail);

    const auto plain = idleMenuItems(false, 20);
    ASSERT_EQ(plain.size(), 13u);
    EXPECT_EQ(plain.front(), (MenuItem { 5, "5 minutes" }));
    EXPECT_EQ(plain[7], (MenuItem { 120, "2 hours" }));
    EXPECT_EQ(plain.back(), (MenuItem { 0, "Never" }));
    EXPECT_EQ(idleMenuItems(true, 20).front(), (MenuItem { -1, "Same as above (20 minutes)" }));
    EXPECT_EQ(idleMenuItems(true, 25).front().label, "Same as above (20 minutes)");
    EXPECT_EQ(idleMenuItems(true, 26).front().label, "Same as above (30 minutes)");
    EXPECT_EQ(idleMenuItems(true, 0).front().label, "Same as above (Never)");

    auto overrides = idleOverridesAfter({}, "b", 0);
    EXPECT_EQ(overrides, (std::map<std::string, int> { { "b", 0 } }));
    EXPECT_TRUE(idleOverridesAfter(overrides, "b", -1).empty());
    EXPECT_EQ(idleChangeLine("Studio", 0), "idle-close: 'Studio' set to Never");
    EXPECT_EQ(idleChangeLine("Studio", -1), "idle-close: 'Studio' set to the default");
    EXPECT_EQ(idleChangeLine("Studio", 120), "idle-close: 'Studio' set to 2 hours");
}
