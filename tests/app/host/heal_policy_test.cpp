#include "app/host/auto_diag.h"
#include "app/host/heal_policy.h"
#include "app/host/lan_addresses.h"
#include "app/host/relay_park.h"

#include <gtest/gtest.h>

namespace {

using namespace kovra;

TEST(LanAddresses, RankingKeepsPrivateAddressesOfRealInterfacesBestFirst)
{
    using List = std::vector<InterfaceAddress>;
    struct Case {
        const char* what;
        List interfaces;
        std::vector<std::string> lanIPs;
        std::optional<std::string> overlay;
    };
    const Case cases[] = {
        { "wired before wireless, whatever the list order",
            { { "wlp2s0", "192.168.1.5" }, { "enp3s0", "10.0.0.7" }, { "eth1", "192.168.2.9" } },
            { "10.0.0.7", "192.168.2.9", "192.168.1.5" }, std::nullopt },
        { "container, bridge, VM, VPN and tunnel interfaces are never advertised",
            { { "docker0", "172.17.0.1" }, { "br-5f2a", "172.18.0.1" }, { "virbr0", "192.168.122.1" },
                { "veth12ab", "10.200.0.1" }, { "tun0", "10.8.0.2" }, { "wg0", "10.77.0.5" },
                { "bridge100", "192.168.64.1" }, { "utun4", "10.8.0.3" } },
            {}, std::nullopt },
        { "only 172.16.0.0/12 passes the 172. rule",
            { { "eth0", "172.217.0.1" }, { "eth0", "172.15.255.1" }, { "eth0", "172.31.4.4" },
                { "eth0", "172.32.0.1" }, { "eth0", "172.16.0.9" } },
            { "172.31.4.4", "172.16.0.9" }, std::nullopt },
        { "other interface names rank after wired and wireless",
            { { "anpi0", "192.168.2.3" }, { "wlan0", "10.1.1.2" }, { "en1", "10.1.1.1" } },
            { "10.1.1.1", "10.1.1.2", "192.168.2.3" }, std::nullopt },
        { "public, loopback and link-local addresses are ignored",
            { { "lo", "127.0.0.1" }, { "eth0", "203.0.113.5" }, { "eth0", "169.254.3.4" } }, {},
            std::nullopt },
        { "overlay addresses are set apart, the last one wins, 100.200 is neither",
            { { "tailscale0", "100.100.5.6" }, { "eth0", "100.200.1.1" }, { "utun3", "100.64.0.2" },
                { "eth0", "192.168.1.20" } },
            { "192.168.1.20" }, "100.64.0.2" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LanAddressChoice choice = chooseLanAddresses(c.interfaces);
        EXPECT_EQ(choice.lanIPs, c.lanIPs);
        EXPECT_EQ(choice.lanIP(), c.lanIPs.empty() ? std::nullopt : std::optional(c.lanIPs.front()));
        EXPECT_EQ(choice.overlayIP, c.overlay);
    }
}

TEST(LanAddresses, ServableAnswersInOrderAndDriftNeedsAChangeAndSpacing)
{
    EXPECT_EQ(lanLegServable({ false, false, true, true }).second, "the LAN toggle is off");
    EXPECT_EQ(lanLegServable({ true, false, true, true }).second, "this computer holds no LAN address");
    EXPECT_TRUE(lanLegServable({ true, true, true, false }).first);
    EXPECT_EQ(
        lanLegServable({ true, true, false, true }), std::make_pair(true, std::string("LAN server running")));
    EXPECT_FALSE(lanLegServable({ true, true, false, false }).first);

    struct Case {
        const char* what;
        IpDriftFacts facts;
        bool restart, vanished;
        bool down = false;
    };
    const Case cases[] = {
        { "node address gone, new address, 20 s after the last heal",
            { "192.168.1.5", "192.168.1.9", { "192.168.1.9" }, 20 }, true, true },
        { "the same 10 s after a heal", { "192.168.1.5", "192.168.1.9", { "192.168.1.9" }, 10 }, false,
            false },
        { "loopback node and a LAN address came up", { "127.0.0.1", "192.168.1.9", { "192.168.1.9" }, 99 },
            true, false },
        { "node still held but another interface ranks first",
            { "10.0.0.7", "192.168.1.9", { "192.168.1.9", "10.0.0.7" }, 99 }, true, false },
        { "nothing changed", { "10.0.0.7", "10.0.0.7", { "10.0.0.7" }, 99 }, false, false },
        { "no LAN address, gone just now", { "10.0.0.7", std::nullopt, {}, 99, 3 }, false, false },
        { "no LAN address for 16 s: the LAN side goes down", { "10.0.0.7", std::nullopt, {}, 99, 16 }, false,
            false, true },
        { "no LAN address for long, but 10 s after a heal", { "10.0.0.7", std::nullopt, {}, 10, 99 }, false,
            false },
        { "loopback node never goes down", { "127.0.0.1", std::nullopt, {}, 99, 99 }, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const IpDriftVerdict v = checkIpDrift(c.facts);
        EXPECT_EQ(v.restartLan, c.restart);
        EXPECT_EQ(v.nodeVanished, c.vanished);
        EXPECT_EQ(v.takeLanDown, c.down);
    }
}

TEST(LanReturnGate, HoldsInItsOrderAndBringsTheLanSideUpOnTheAddress)
{
    const LanReturnGate::Facts up { true, "192.168.77.2", false, true, false, 99 };
    struct Case {
        const char* what;
        LanReturnGate::Facts facts;
        const char* hold; // "" when the LAN side comes up
    };
    const auto with = [&](auto change) {
        LanReturnGate::Facts f = up;
        change(f);
        return f;
    };
    const Case cases[] = {
        { "an address appeared on a started host", up, "" },
        { "not started (and toggle off)", with([](auto& f) { f.started = f.lanEnabled = false; }),
            "host not started" },
        { "toggle off, no address", with([](auto& f) {
             f.lanEnabled = false;
             f.lanIP.reset();
         }),
            "LAN toggle off" },
        { "already up on that address", with([](auto& f) { f.lanLegPresent = true; }),
            "LAN leg present; the drift check owns it" },
        { "no address (and restarting)", with([](auto& f) {
             f.lanIP.reset();
             f.restarting = true;
         }),
            "no LAN address yet" },
        { "restart in flight", with([](auto& f) { f.restarting = true; }), "restart in flight" },
        { "exactly 15 s after a heal", with([](auto& f) { f.secondsSinceLastHeal = 15; }), "throttled" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LanReturnGate::Move step = LanReturnGate::step(c.facts);
        EXPECT_EQ(step.holdReason, c.hold);
        EXPECT_EQ(step.bringUpOn, *c.hold ? std::nullopt : c.facts.lanIP);
    }
}

// A publishing host with every leg well: the base every heal case changes one thing of.
HealFacts healthyHost(double now)
{
    HealFacts f;
    f.now = now;
    f.serverLaunched = f.serverExists = f.serverRunning = true;
    f.publishing = true;
    f.lan.exists = f.lan.healthy = true;
    f.frameCount = 100;
    return f;
}

TEST(HealWatchdog, EachFailureGetsItsRepair)
{
    struct Case {
        const char* what;
        std::function<void(HealFacts&)> broken;
        HealRepair repair;
        std::string line; // empty: no line at all
        bool toRelay;
    };
    const HealLegFacts healthyCable { true, false, false, true, false, false };
    const Case cases[] = {
        { "all well", [](HealFacts&) {}, HealRepair::none, "", true },
        { "server dead", [](HealFacts& f) { f.serverRunning = false; }, HealRepair::fullRestart,
            "heal: zadivur-server process died → restart", false },
        { "server dead during a restart",
            [](HealFacts& f) { f.serverRunning = false, f.isRestarting = true; }, HealRepair::none, "",
            true },
        { "server dead, port held by another program",
            [](HealFacts& f) {
                f.serverRunning = false;
                f.portHolder = [] { return std::optional<std::string>("pid 42 (nginx)"); };
                f.serverPort = 7990; // the line names the port this host's server uses
            },
            HealRepair::none,
            "heal: zadivur-server died and :7990 is held by pid 42 (nginx); not respawning (checked again in "
            "30s)",
            false },
        { "capture stalled is only surfaced", [](HealFacts& f) { f.captureStalled = true; }, HealRepair::none,
            "capture-stalled: screen capture dead → re-arm retrying (surfaced)", true },
        { "no first frame", [](HealFacts& f) { f.frameCount = 0, f.firstFrameStalled = true; },
            HealRepair::fullRestart,
            "first-frame watchdog: capture started but no frame after 12s, restarting leg (attempt 1/3)",
            false },
        { "LAN publisher missing", [](HealFacts& f) { f.lan = {}; }, HealRepair::fullRestart,
            "heal: LAN publisher missing (never came up) → restart", false },
        { "LAN publisher missing while the first start still joins",
            [](HealFacts& f) { f.lan = {}, f.startJoining = true; }, HealRepair::none, "", true },
        { "LAN dropped, no cable leg", [](HealFacts& f) { f.lan.dropped = true; }, HealRepair::fullRestart,
            "heal: LAN publisher dropped → restart", false },
        { "LAN dropped, cable healthy", [&](HealFacts& f) { f.lan.dropped = true, f.cable = healthyCable; },
            HealRepair::restartLan,
            "heal: LAN publisher dropped → LAN-only restart (the cable leg is healthy and stays up)", false },
        { "LAN absent on the server, cable healthy",
            [&](HealFacts& f) { f.lanPresenceLost = true, f.cable = healthyCable; }, HealRepair::restartLan,
            "heal: LAN publisher ZOMBIE (SDK says connected, server shows us absent) → LAN-only restart (the "
            "cable "
            "leg is healthy and stays up)",
            false },
        { "LAN stalled, cable healthy, the Wi-Fi policy restarts",
            [&](HealFacts& f) {
                f.lan.stalled = true, f.cable = healthyCable;
                f.onLanStall = [] { return LanStallAnswer { false, "network changed", 0 }; };
            },
            HealRepair::restartLan,
            "heal: LAN publisher publish-stalled → LAN-only restart (the cable leg is healthy and stays up; "
            "network "
            "changed)",
            false },
        { "cable dropped",
            [](HealFacts& f) {
                f.cable = { true, true, false, false, false, false };
            },
            HealRepair::none, "", true },
        { "not publishing, no LAN server: LAN checks skipped",
            [](HealFacts& f) { f.publishing = false, f.serverLaunched = false, f.lan = {}, f.viewers = 2; },
            HealRepair::none, "", true },
        { "not publishing while a LAN leg is still to come (lazy bring-up)",
            [](HealFacts& f) { f.publishing = false, f.lan = {}; }, HealRepair::none, "", true },
        { "not publishing because the LAN leg never came up",
            [](HealFacts& f) { f.publishing = false, f.lan = {}, f.lanStartFailed = true; },
            HealRepair::fullRestart, "heal: LAN publisher missing (never came up) → restart", false },
        { "viewer count with empty rooms", [](HealFacts& f) { f.viewers = 2; }, HealRepair::none,
            "reconcile: rooms empty but viewer count=2 → forcing idle stop", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HealFacts facts = healthyHost(1000);
        c.broken(facts);
        HealState state;
        const HealTick tick = healTick(facts, state);
        EXPECT_EQ(tick.repair, c.repair);
        EXPECT_EQ(tick.lines.empty() ? "" : tick.lines.front(), c.line);
        EXPECT_EQ(tick.toRelayStep, c.toRelay);
    }

    HealFacts cableDropped = healthyHost(1000);
    cableDropped.cable = { true, true, false, false, false, false };
    HealState state;
    const HealTick tick = healTick(cableDropped, state);
    EXPECT_EQ(tick.healCable, "out of its room (dropped)");
    EXPECT_EQ(tick.cableLive, false);
}

TEST(HealWatchdog, ServerDeathsBackOffAndCalmClearsTheStreak)
{
    HealState state;
    std::vector<std::string> lines;
    double now = 1000;
    for (const double wait : { 0.0, 31.0, 61.0 }) {
        now += wait;
        HealFacts f = healthyHost(now);
        f.serverRunning = false;
        const HealTick tick = healTick(f, state);
        EXPECT_EQ(tick.repair, HealRepair::fullRestart);
        lines.push_back(tick.lines.at(0));
    }
    EXPECT_EQ(
        lines[1], "heal: zadivur-server process died → restart (streak 2; next heal no sooner than 60s)");
    EXPECT_EQ(
        lines[2], "heal: zadivur-server process died → restart (streak 3; next heal no sooner than 120s)");
    // Inside the backoff the dead server waits.
    HealFacts early = healthyHost(now + 100);
    early.serverRunning = false;
    EXPECT_EQ(healTick(early, state).repair, HealRepair::none);

    const HealTick calm = healTick(healthyHost(now + 61), state);
    EXPECT_EQ(calm.lines.at(0), "heal: zadivur-server has stayed up 61s; restart streak 3 cleared");
    EXPECT_EQ(state.healStreak, 0);
    EXPECT_EQ(state.healBackoff, 15);

    // A held port is named at the first death and every fifth; the backoff stops at 300 s.
    HealState held;
    int named = 0;
    for (int death = 1; death <= 10; ++death) {
        HealFacts f = healthyHost(10000.0 * death);
        f.serverRunning = false;
        f.portHolder = [] { return std::optional<std::string>("pid 7 (x)"); };
        named += healTick(f, held).lines.size();
    }
    EXPECT_EQ(named, 3);
    EXPECT_EQ(held.healBackoff, 300);
}

TEST(HealWatchdog, RepeatedLanRepairsEscalateAndStallHoldsLogOnce)
{
    HealState state;
    std::vector<HealRepair> repairs;
    for (int i = 0; i < 3; ++i) {
        HealFacts f = healthyHost(1000 + 20 * i);
        f.lan.dropped = true;
        f.cable = { true, false, false, true, false, false };
        const HealTick tick = healTick(f, state);
        repairs.push_back(tick.repair);
        if (i == 2) {
            EXPECT_EQ(tick.lines.at(0),
                "heal: LAN publisher dropped after 2 LAN-only restarts in 5 min → full restart (the cable "
                "leg is "
                "rebuilt with it)");
        }
    }
    EXPECT_EQ(
        repairs, (std::vector { HealRepair::restartLan, HealRepair::restartLan, HealRepair::fullRestart }));

    HealState holding;
    int holdLines = 0;
    for (int i = 0; i < 3; ++i) {
        HealFacts f = healthyHost(1000 + 20 * i);
        f.lan.stalled = true;
        f.cable = { true, false, false, true, false, false };
        f.onLanStall = [&] { return LanStallAnswer { true, "nothing changed", f.now + 90 }; };
        const HealTick tick = healTick(f, holding);
        EXPECT_EQ(tick.repair, HealRepair::none);
        EXPECT_FALSE(tick.toRelayStep);
        holdLines += tick.lines.size();
    }
    EXPECT_EQ(holdLines, 1);

    // Three first-frame restarts, then the give-up line without a restart; a frame resets.
    HealState frames;
    std::vector<HealRepair> got;
    for (int i = 0; i < 4; ++i) {
        HealFacts f = healthyHost(1000 + 16 * i);
        f.frameCount = 0;
        f.firstFrameStalled = true;
        got.push_back(healTick(f, frames).repair);
    }
    EXPECT_EQ(got.back(), HealRepair::none);
    EXPECT_EQ(frames.consecutiveStalls, 3);
    healTick(healthyHost(2000), frames);
    EXPECT_EQ(frames.consecutiveStalls, 0);
}

TEST(HealWatchdog, RelayRepublishIsSpacedAndSkippedWhileParkedOrJoining)
{
    struct Case {
        const char* what;
        RelayHealFacts facts;
        std::optional<std::string> line;
    };
    HealLegFacts refused { true, false, false, false, true, false };
    const Case cases[] = {
        { "no relay leg", { 100, false, false, false, std::nullopt, {} },
            "heal: relay publisher down → re-publish" },
        { "stale token", { 100, false, false, false, std::nullopt, refused },
            "heal: relay publisher down (permission denied — stale token) → re-publish" },
        { "joining for 10 s", { 100, false, false, false, 90.0, {} }, std::nullopt },
        { "parked", { 100, false, true, false, std::nullopt, {} }, std::nullopt },
        { "no relay endpoint", { 100, true, false, false, std::nullopt, {} }, std::nullopt },
        { "healthy", { 100, false, false, false, std::nullopt, { true, false, false, true, false, false } },
            std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HealState state;
        const RelayHealVerdict v = relayHealStep(c.facts, state);
        EXPECT_EQ(v.line, c.line);
        EXPECT_EQ(v.republish, c.line.has_value());
    }
    HealState state;
    RelayHealFacts f { 100, false, false, false, std::nullopt, {} };
    EXPECT_TRUE(relayHealStep(f, state).republish);
    f.now = 115;
    EXPECT_FALSE(relayHealStep(f, state).republish);
    f.now = 115.5;
    EXPECT_TRUE(relayHealStep(f, state).republish);
}

TEST(RelayPark, ParkAndUnparkRulesAtTheirEdges)
{
    using namespace RelayParkPolicy;
    const auto liveIdle = [](double now) {
        Facts f;
        f.now = now;
        f.wakeLineWanted = f.wakeLineHealthy = f.legHealthy = true;
        return f;
    };
    State s;
    EXPECT_EQ(decide(liveIdle(0), s).kind, ActionKind::none);
    EXPECT_EQ(decide(liveIdle(59.9), s).kind, ActionKind::none);
    const Action park = decide(liveIdle(60), s);
    EXPECT_EQ(park.kind, ActionKind::park);
    EXPECT_EQ(park.reason, "no relay viewer for 60s and the wake line is up");

    // A wake on a live leg holds off parking for 120 s from the wake.
    State woken;
    decide(liveIdle(0), woken);
    EXPECT_FALSE(onWake(woken, 10));
    decide(liveIdle(11), woken); // idle again from here
    EXPECT_EQ(decide(liveIdle(129), woken).kind, ActionKind::none);
    EXPECT_EQ(decide(liveIdle(130), woken).kind, ActionKind::park);

    // An open line without a pong is unhealthy: no park.
    State noPong;
    Facts f = liveIdle(0);
    f.wakeLineHealthy = false;
    decide(f, noPong);
    f.now = 100;
    EXPECT_EQ(decide(f, noPong).kind, ActionKind::none);

    // Parked: a line down for exactly 10 s unparks; the switch off unparks and drops the line.
    State parked;
    parked.parked = true;
    Facts down;
    down.wakeLineWanted = true;
    down.now = 5;
    EXPECT_EQ(decide(down, parked).kind, ActionKind::none);
    down.now = 15;
    const Action rejoin = decide(down, parked);
    EXPECT_EQ(rejoin.kind, ActionKind::unpark);
    EXPECT_EQ(rejoin.reason, "the wake line has been down for 10s, so this computer rejoins to stay reachable");
    Facts off;
    const Action switchOff = decide(off, parked);
    EXPECT_EQ(switchOff.kind, ActionKind::unpark);
    EXPECT_EQ(switchOff.reason, "the switch is off");
    EXPECT_TRUE(switchOff.dropWakeLine);
    EXPECT_TRUE(onWake(parked, 20));
}

TEST(RelayPark, BatteryDormancyStopsTheServerOnlyWhenNothingNeedsIt)
{
    DormancyFacts quiet;
    quiet.dormant = quiet.serverRunning = quiet.relayParked = true;
    EXPECT_EQ(dormancyStep(quiet), DormancyStep::stopServer);
    struct Case {
        const char* what;
        std::function<void(DormancyFacts&)> change;
        DormancyStep step;
    };
    const Case cases[] = {
        { "cable leg shares the capture", [](DormancyFacts& f) { f.otherLegSharesCapture = true; },
            DormancyStep::none },
        { "a LAN viewer", [](DormancyFacts& f) { f.localViewers = 1; }, DormancyStep::none },
        { "a LAN viewer under 120 s ago", [](DormancyFacts& f) { f.recentLanViewer = true; },
            DormancyStep::none },
        { "relay leg live", [](DormancyFacts& f) { f.relayParked = false; }, DormancyStep::none },
        { "relay off altogether",
            [](DormancyFacts& f) { f.relayParked = false, f.relayEndpointEmpty = true; },
            DormancyStep::stopServer },
        { "restart under way", [](DormancyFacts& f) { f.isRestarting = true; }, DormancyStep::none },
        { "back on the charger after a dormant stop",
            [](DormancyFacts& f) {
                f.dormant = false, f.serverRunning = false, f.serverStoppedByDormancy = true;
            },
            DormancyStep::startServer },
        { "a viewer started the server meanwhile",
            [](DormancyFacts& f) { f.dormant = false, f.serverStoppedByDormancy = true; },
            DormancyStep::clearFlag },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DormancyFacts f = quiet;
        c.change(f);
        EXPECT_EQ(dormancyStep(f), c.step);
    }
}

} // namespace

namespace {

// Automatic diagnostics on a fake clock: uploads answer when the test says, timers fire when due.
struct AutoDiagRig {
    double now = 1000;
    std::vector<std::string> lines;
    std::vector<std::string> sent;
    std::vector<kovra::AutoDiag::Done> pending;
    std::vector<std::pair<double, std::function<void()>>> timers;
    bool lab = false;
    kovra::AutoDiag diag { { [this](const std::string& l) { lines.push_back(l); }, [this] { return now; },
        [this](const std::string& reason, kovra::AutoDiag::Done done) {
            sent.push_back(reason);
            pending.push_back(std::move(done));
        },
        [this] { return lab; },
        [this](double seconds, std::function<void()> work) {
            timers.emplace_back(now + seconds, std::move(work));
        } } };

    void answer(std::optional<std::string> code)
    {
        auto done = std::move(pending.front());
        pending.erase(pending.begin());
        done(code);
    }
    void advance(double seconds)
    {
        now += seconds;
        for (size_t i = 0; i < timers.size(); ++i) {
            if (timers[i].first <= now) {
                auto work = std::move(timers[i].second);
                timers.erase(timers.begin() + static_cast<long>(i));
                --i;
                work();
            }
        }
    }
};

TEST(AutoDiag, SpacedKindsAreHeldAndSummedUpByOneTrailingUpload)
{
    AutoDiagRig rig;
    rig.diag.send("host-start");
    rig.answer("K1");
    rig.advance(300);
    for (int i = 0; i < 3; ++i)
        rig.diag.send("host-start");
    EXPECT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(
        std::count_if(rig.lines.begin(), rig.lines.end(),
            [](const std::string& l) {
                return l
                    == "auto-diag: host-start sent 300s ago; further host-start bundles are held for 600s, "
                       "then one trailing bundle is sent";
            }),
        1);
    rig.advance(300);
    EXPECT_EQ(rig.sent.size(), 1u) << "the trailing upload waits 301 s";
    rig.advance(1);
    ASSERT_EQ(rig.sent.size(), 2u);
    EXPECT_EQ(rig.sent[1], "host-start trailing after 3 held");
    EXPECT_EQ(rig.lines.back(),
        "auto-diag: sending (host-start trailing after 3 held) after holding 3 host-start upload(s)");

    // In flight: an unspaced kind is dropped, a spaced one held and retried after 10 s.
    rig.diag.send("heartbeat");
    rig.diag.send("session-short dur=12s");
    EXPECT_EQ(rig.sent.size(), 2u);
    EXPECT_EQ(rig.diag.held("heartbeat"), 0);
    EXPECT_EQ(rig.diag.held("session-short"), 1);
    rig.answer("K2");
    rig.advance(10);
    ASSERT_EQ(rig.sent.size(), 3u);
    EXPECT_EQ(rig.sent[2], "session-short trailing after 1 held");

    // A failed upload keeps nothing spaced; a lab probe's reason is prefixed but spaced by its kind.
    rig.answer(std::nullopt);
    EXPECT_EQ(rig.lines.back(), "auto-diag: FAILED (session-short trailing after 1 held)");
    rig.lab = true;
    rig.diag.send("nudge");
    EXPECT_EQ(rig.sent.back(), "lab-probe nudge");
}

TEST(AutoDiag, SessionEndReasonsAtTheMinuteAndProbesOnly)
{
    EXPECT_EQ(kovra::AutoDiag::sessionReason(59, true, false), "session-short dur=59s");
    EXPECT_EQ(kovra::AutoDiag::sessionReason(60, true, true), "session-end dur=60s");
    EXPECT_EQ(kovra::AutoDiag::sessionReason(5, false, false), "session-short dur=5s");
    EXPECT_EQ(kovra::AutoDiag::sessionReason(400, false, true), std::nullopt);
}

} // namespace

namespace {

TEST(HealWatchdog, PresenceProbeCountsOnlyClearAnswersAsMissing)
{
    const std::string me = "mac-host-0123456789ab";
    struct Case {
        int status;
        std::string body;
        bool missing;
    };
    const Case cases[] = {
        { 404, "", true },
        { 200, "{}", true },
        { 200, R"({"participants":[{"identity":"viewer-1"},{"sid":"x"}]})", true },
        { 200, R"({"participants":[{"identity":"mac-host-0123456789ab"}]})", false },
        { 200, "not json", false },
        { 200, "[]", false },
        { 500, "{}", false },
        { 0, "", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        EXPECT_EQ(kovra::lanPresenceMissing(c.status, c.body, me), c.missing);
    }
}

} // namespace
