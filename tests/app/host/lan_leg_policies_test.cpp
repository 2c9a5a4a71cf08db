// The LAN leg's pure decisions on a manual clock: the Wi-Fi repair policy, the LAN return gate
// and the grant check's per-source and overall limits.
#include "app/host/lan_addresses.h"
#include "app/host/lan_grant.h"
#include "app/host/lan_leg_repair.h"
#include "support/cable_sysfs.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kovra {
namespace {

using namespace LanLegRepairPolicy;

Facts facts(std::vector<std::string> viewers = { "lan:a" },
    std::optional<std::string> network = "192.168.1.5", bool chroma = false)
{
    return Facts(std::move(network), chroma, std::move(viewers));
}

TEST(LanLegRepair, BacksOffUnderUnchangedFactsAndRepairsAtOnceOnAChange)
{
    const State fresh;
    EXPECT_EQ(onStall(fresh, facts(), 0).reason, "first repair");
    EXPECT_TRUE(onStall(fresh, facts({}, std::nullopt, true), 0).repair);
    // Order of viewers does not matter; an absent network is "none".
    EXPECT_EQ(
        Facts(std::nullopt, false, { "relay:b", "lan:a" }), Facts("none", false, { "lan:a", "relay:b" }));

    // One repair at 1000: held until 1040, then repaired (times are monotonic seconds).
    State s = noteRepair(fresh, facts(), 1000);
    struct Case {
        int repairsBefore;
        double at;
        bool repair;
        double until;
        const char* reason;
    } cases[] = {
        { 1, 1039.9, false, 1040,
            "nothing changed since repair 1 (same network, room chroma and viewers), so the next waits 40 "
            "s" },
        { 1, 1040, true, 0, "nothing changed; repair 2 after waiting 40 s" },
        { 2, 1079, false, 1080,
            "nothing changed since repair 2 (same network, room chroma and viewers), so the next waits 80 "
            "s" },
        { 3, 1100, false, 1600,
            "nothing changed since repair 3 (same network, room chroma and viewers), so the Wi-Fi leg stays "
            "parked and is tried again every 10 minutes" },
        { 4, 1599, false, 1600,
            "nothing changed since repair 4 (same network, room chroma and viewers), so the Wi-Fi leg stays "
            "parked and is tried again every 10 minutes" },
        { 4, 1600, true, 0, "nothing changed; repair 5 after waiting 600 s" },
    };
    State at[5];
    at[1] = s;
    for (int n = 2; n <= 4; ++n)
        at[n] = noteRepair(at[n - 1], facts(), 1000);
    for (const Case& c : cases) {
        const Decision d = onStall(at[c.repairsBefore], facts(), c.at);
        EXPECT_EQ(d.repair, c.repair) << c.at;
        EXPECT_EQ(d.reason, c.reason) << c.at;
        if (!c.repair) {
            EXPECT_DOUBLE_EQ(d.until, c.until) << c.at;
        }
    }

    // A held state keeps holding (the flag is the caller's); a new viewer repairs at once and the
    // next repair restarts the count.
    at[3].holding = true;
    EXPECT_FALSE(onStall(at[3], facts(), 1001).repair);
    const Decision joined = onStall(at[3], facts({ "relay:b", "lan:a" }), 1001);
    EXPECT_TRUE(joined.repair);
    EXPECT_EQ(joined.reason, "changed since the last repair: viewers [lan:a] → [lan:a, relay:b]");
    const State after = noteRepair(at[3], facts({ "lan:a", "relay:b" }), 1001);
    EXPECT_EQ(after.sinceChange, std::vector<double> { 1001 });
    EXPECT_FALSE(after.holding);
    EXPECT_FALSE(noteRepair(at[3], facts(), 1001).holding);

    // Everything changed: network, chroma, viewers in that order.
    EXPECT_EQ(facts({ "lan:a", "lan:c" }, "10.0.0.2", true).changes(facts()),
        "network 192.168.1.5 → 10.0.0.2; room chroma 4:2:0 → 4:4:4; viewers [lan:a] → [lan:a, lan:c]");
    State noRepairs { facts(), {}, false };
    EXPECT_EQ(onStall(noRepairs, facts(), 5).reason, "no repair since the facts last changed");
}

TEST(LanLegRepair, AFailedReconnectParksOnlyWhileSomeoneWatchesElsewhere)
{
    const OnFailure none = onReconnectFailed({});
    EXPECT_FALSE(none.park);
    EXPECT_EQ(none.reason, "no viewer on another leg, so the full restart drops nobody");
    const OnFailure some = onReconnectFailed({ "relay:b", "cable:a" });
    EXPECT_TRUE(some.park);
    EXPECT_EQ(some.reason,
        "cable:a, relay:b watching on another leg, so the Wi-Fi leg parks rather than take that "
        "leg down");
}

TEST(LanReturnGate, FirstFailingConditionHolds)
{
    LanReturnGate::Facts ready;
    ready.lanEnabled = true;
    ready.lanIP = "192.168.1.5";
    ready.started = true;
    ready.secondsSinceLastHeal = 15.01;
    LanReturnGate::Facts wrong; // everything wrong: the first rule speaks
    wrong.lanLegPresent = true;
    wrong.restarting = true;
    struct Case {
        const char* name;
        LanReturnGate::Facts facts;
        const char* hold; // none: bring up
    };
    auto with = [&](auto change) {
        LanReturnGate::Facts f = ready;
        change(f);
        return f;
    };
    const Case cases[] = {
        { "all wrong", wrong, "host not started" },
        { "toggle off", with([](auto& f) { f.lanEnabled = false; }), "LAN toggle off" },
        { "present", with([](auto& f) { f.lanLegPresent = true; }),
            "LAN leg present; the drift check owns it" },
        { "no address", with([](auto& f) { f.lanIP.reset(); }), "no LAN address yet" },
        { "restarting", with([](auto& f) { f.restarting = true; }), "restart in flight" },
        { "15 s exactly", with([](auto& f) { f.secondsSinceLastHeal = 15.0; }), "throttled" },
        { "not a number", with([](auto& f) { f.secondsSinceLastHeal = std::nan(""); }), "throttled" },
        { "ready", ready, nullptr },
    };
    for (const Case& c : cases) {
        const LanReturnGate::Move step = LanReturnGate::step(c.facts);
        if (c.hold) {
            EXPECT_FALSE(step.bringUpOn) << c.name;
            EXPECT_EQ(step.holdReason, c.hold) << c.name;
        } else {
            EXPECT_EQ(step.bringUpOn, std::optional<std::string>("192.168.1.5")) << c.name;
        }
    }
}

// Per source: a fixed 60 s window of 10 checks that refused checks count toward; overall: 60
// checks a minute reach the service, whatever the sources; IPv4-mapped sources count as IPv4.
TEST(GrantCheckLimit, PerSourceAndOverallWindows)
{
    using V = GrantCheckLimit::Verdict;
    using namespace std::chrono_literals;
    const auto t0 = GrantCheckLimit::Clock::time_point {} + 1000s;
    GrantCheckLimit limit;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(limit.check(i % 2 ? "::ffff:192.168.1.9" : "192.168.1.9", t0 + 1s * i), V::allowed) << i;
    EXPECT_EQ(limit.check("192.168.1.9", t0 + 20s), V::sourceLimited);
    EXPECT_EQ(limit.check("::ffff:192.168.1.9", t0 + 60s), V::sourceLimited); // the window began at t0
    EXPECT_EQ(limit.check("192.168.1.9", t0 + 61s), V::allowed); // a new window
    EXPECT_EQ(limit.sources(), 1u);

    struct Case {
        const char* source;
        const char* counted;
    } forms[] = {
        { "::ffff:10.0.0.1", "10.0.0.1" },
        { "10.0.0.1", "10.0.0.1" },
        { "FE80::1", "fe80::1" },
        { "2001:db8::0:1", "2001:db8::1" },
        { "not-an-address", "not-an-address" },
    };
    for (const Case& c : forms)
        EXPECT_EQ(GrantCheckLimit::normalisedSource(c.source), c.counted) << c.source;

    // 60 checks from 60 IPv6 sources reach the service; the 61st source is refused, and a source
    // refused for its own count does not use up the overall budget.
    GrantCheckLimit overall;
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(overall.check("2001:db8::" + std::to_string(i + 1), t0), V::allowed) << i;
    EXPECT_EQ(overall.check("2001:db8::ffff", t0 + 1s), V::overallLimited);
    EXPECT_EQ(overall.check("2001:db8::ffff", t0 + 61s), V::allowed);

    // The table is bounded: past its cap the oldest windows go.
    GrantCheckLimit capped({ 10, 100000, 60s, 256, 300 });
    for (int i = 0; i < 1000; ++i)
        capped.check("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), t0 + 1ms * i);
    EXPECT_EQ(capped.sources(), 300u);
    // Past 256 sources, windows that ended are pruned.
    GrantCheckLimit pruned;
    for (int i = 0; i < 256; ++i)
        pruned.check("10.2.0." + std::to_string(i), t0);
    pruned.check("10.3.0.1", t0 + 61s);
    EXPECT_EQ(pruned.sources(), 1u);
}

} // namespace
} // namespace kovra

TEST(LanAddresses, InterfaceRankTable)
{
    kovra::test::CableSysfs sysfs({ "thunderbolt0" });
    const std::pair<const char*, std::optional<int>> cases[] = {
        { "eth0", 0 },
        { "enp3s0", 0 },
        { "wlan0", 1 },
        { "usb0", 5 },
        { "bridge0", std::nullopt },
        { "thunderbolt0", std::nullopt }, // the cable (its driver says so) is its own leg
        { "thunderbolt1", 5 }, // a name alone is no cable
        { "docker0", std::nullopt },
        { "veth12", std::nullopt },
        { "wg0", std::nullopt },
    };
    for (const auto& [name, rank] : cases)
        EXPECT_EQ(kovra::lanInterfaceRank(name), rank) << name;
}
