// The tunnel controller over sims on a manual clock: what a start or a stop ends in for each
// engine answer, the intent, refresh, launch restore, engine choice and the approval poll.
#include "rail_rig.h"

#include <gtest/gtest.h>

namespace kovra::rail::test {
namespace {

const RailPhase kOff { RailPhase::off, {} };
const RailPhase kStarting { RailPhase::starting, {} };
const RailPhase kStopping { RailPhase::stopping, {} };

TEST(RailTunnel, AStartOrStopEndsInAClearStateForEachHelperAnswer)
{
    struct Case {
        const char* what;
        bool startUp; // the rail is up at 10.77.0.3 before the toggle (so the toggle stops it)
        std::vector<std::optional<int>> statuses;
        std::map<std::string, Script> scripts;
        bool noHelper;
        double settlesAfter; // seconds after the toggle when the end state holds (not before)
        RailPhase phase;
        std::optional<std::string> lastError;
        std::string line;
    };
    const Case cases[] = {
        { "up: the address appears", false, { kEnabled }, { { "railUp", upWith("10.77.0.3") } }, false, 0,
            RailPhase::upAt("10.77.0.3"), std::nullopt,
            "anywhere: rail UP at 10.77.0.3 (engine=helper, [#] wg-quick up wg0)" },
        { "up: \"already up\" is verified like any success", false, { kEnabled },
            { { "railUp", upWith("10.77.0.3", "already up") } }, false, 0, RailPhase::upAt("10.77.0.3"),
            std::nullopt, "anywhere: rail UP at 10.77.0.3 (engine=helper, already up)" },
        { "up: success but no address is a mismatch after 5 s", false, { kEnabled },
            { { "railUp", reply(true, "") } }, false, 5.0, kOff,
            "engine reported up, but no rail interface appeared",
            "anywhere: SETTLE MISMATCH expectUp=true addr=none" },
        { "up: the helper's failure text, trimmed", false, { kEnabled },
            { { "railUp", reply(false, "  wg-quick: failed\n") } }, false, 0, kOff, "wg-quick: failed",
            "anywhere: engine call failed:   wg-quick: failed" },
        { "up: the socket fails", false, { kEnabled },
            { { "railUp", brokenLink("QLocalSocket::connectToServer: Connection refused") } }, false, 0, kOff,
            "XPC: QLocalSocket::connectToServer: Connection refused", "anywhere: engine call failed: XPC: " },
        { "up: a silent helper settles at 60 s", false, { kEnabled }, { { "railUp", silent() } }, false, 60.0,
            kOff, "helper did not answer within 60 s",
            "anywhere: engine call failed: helper did not answer within 60 s" },
        { "up: this copy may not ask", false, { std::nullopt }, {}, false, 0, kOff,
            "only the installed Kovra Desktop starts the rail helper (this copy runs from "
            "/home/person/build/kovra-desktop)",
            "anywhere: engine call failed: only the installed" },
        { "up: no daemon installed", false, { kNotFound }, {}, false, 0, kOff,
            "helper missing from the bundle (dev build without build_dist.sh?)",
            "anywhere: sim gate status 3" },
        { "up: still not registered after registering", false, { kNotRegistered }, {}, false, 0, kOff,
            "helper not registered (status 0)",
            "anywhere: engine call failed: helper not registered (status 0)" },
        { "up: no helper link", false, { kEnabled }, {}, true, 0, kOff, "helper unreachable",
            "anywhere: engine call failed: helper unreachable" },
        { "down: the address goes", true, { kEnabled }, { { "railDown", downOk() } }, false, 0, kOff,
            std::nullopt, "anywhere: rail DOWN (verified: no 10.77.0.x interface)" },
        { "down: success but the address stays", true, { kEnabled },
            { { "railDown", reply(true, "already down") } }, false, 5.0, RailPhase::upAt("10.77.0.3"),
            "engine reported down, but 10.77.0.3 is still present",
            "anywhere: SETTLE MISMATCH expectUp=false addr=10.77.0.3" },
        { "down: a failure keeps the phase the interfaces show", true, { kEnabled },
            { { "railDown", reply(false, "wg-quick: busy") } }, false, 0, RailPhase::upAt("10.77.0.3"),
            "wg-quick: busy", "anywhere: engine call failed: wg-quick: busy" },
        { "down: no helper link", true, { kEnabled }, {}, true, 0, RailPhase::upAt("10.77.0.3"),
            "helper unreachable", "anywhere: engine call failed: helper unreachable" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        if (c.startUp)
            rig.interfaces.push_back({ "wg0", "10.77.0.3" });
        rig.gate->setStatuses(c.statuses);
        rig.helper->scripts = c.scripts;
        rig.helper->scripts.emplace("railAddHomeRoute", reply(true, "home route via utun5"));
        if (c.noHelper)
            rig.helper = nullptr;
        auto& tunnel = rig.make();
        tunnel.refresh();
        rig.pump();
        tunnel.toggle();
        if (c.settlesAfter > 0) {
            rig.advance(c.settlesAfter - 0.2);
            EXPECT_EQ(tunnel.phase(), c.startUp ? kStopping : kStarting) << "settled early";
            rig.advance(0.2);
        } else {
            rig.pump();
        }
        EXPECT_EQ(tunnel.phase(), c.phase) << rig.allLines();
        EXPECT_EQ(tunnel.lastError(), c.lastError);
        EXPECT_EQ(rig.linesWith(c.line), 1) << rig.allLines();
        EXPECT_EQ(rig.clock->pending(), 0) << "nothing left waiting";
    }
}

TEST(RailTunnel, HomeRouteIsAskedOnlyAwayFromHome)
{
    for (const bool home : { false, true }) {
        SCOPED_TRACE(home ? "at home" : "away");
        Rig rig;
        if (home)
            rig.interfaces.push_back({ "wlan0", "192.168.1.20" });
        rig.helper->scripts = { { "railUp", upWith("10.77.0.3") },
            { "railAddHomeRoute", reply(true, "home route via utun5") } };
        rig.make().toggle();
        rig.pump();
        EXPECT_EQ(rig.helper->count("railAddHomeRoute"), home ? 0 : 1);
        EXPECT_EQ(rig.linesWith("rail: home route added — home route via utun5"), home ? 0 : 1);
    }
}

TEST(RailTunnel, IntentIsStoredStampedAndPushedOnlyByHand)
{
    Rig rig;
    rig.helper->scripts = { { "railUp", upWith("10.77.0.3") }, { "railDown", downOk() } };
    auto& tunnel = rig.make();
    EXPECT_TRUE(tunnel.intent()) << "no stored intent counts as on";

    tunnel.toggle(); // on
    EXPECT_TRUE(rig.defaults.boolValue(kIntentKey));
    EXPECT_EQ(rig.defaults.integer(kIntentStampKey), rig.clock->wallMs());
    EXPECT_EQ(rig.pushes, 1);
    EXPECT_EQ(tunnel.phase(), kStarting);

    tunnel.toggle(); // off while starting: the start is cancelled by a stop
    EXPECT_FALSE(tunnel.intent());
    EXPECT_EQ(rig.pushes, 2);
    rig.pump();
    EXPECT_EQ(rig.helper->count("railDown"), 1);
    EXPECT_EQ(tunnel.phase(), kOff);

    // Synced intents store the value without a stamp or a push.
    const auto stamp = rig.defaults.integer(kIntentStampKey);
    rig.helper->scripts["railUp"] = silent(); // held: the start stays under way
    tunnel.applySyncedIntent(true);
    EXPECT_EQ(tunnel.phase(), kStarting);
    tunnel.applySyncedIntent(false);
    EXPECT_EQ(tunnel.phase(), kStarting) << "a start under way is not interrupted";
    EXPECT_EQ(rig.helper->count("railDown"), 1);
    rig.interfaces.push_back({ "wg0", "10.77.0.3" });
    tunnel.refresh();
    tunnel.applySyncedIntent(false);
    rig.pump();
    EXPECT_EQ(rig.helper->count("railDown"), 2) << "synced off while up stops";
    EXPECT_EQ(rig.pushes, 2);
    EXPECT_EQ(rig.defaults.integer(kIntentStampKey), stamp);
    EXPECT_FALSE(tunnel.intent());
}

TEST(RailTunnel, RefreshFollowsTheInterfacesButNotAgainstAMoveUnderWay)
{
    Rig rig;
    rig.helper->scripts = { { "railUp", silent() }, { "railDown", silent() } };
    auto& tunnel = rig.make();
    EXPECT_FALSE(tunnel.onPrivateRail());

    tunnel.toggle(); // starting, held
    tunnel.refresh();
    EXPECT_EQ(tunnel.phase(), kStarting) << "starting without an address stays starting";

    rig.interfaces.push_back({ "wg0", "10.77.0.3" });
    tunnel.refresh();
    EXPECT_EQ(tunnel.phase(), RailPhase::upAt("10.77.0.3"));
    EXPECT_TRUE(tunnel.onPrivateRail());
    EXPECT_TRUE(rig.defaults.boolValue(kRailSeenKey));
    EXPECT_EQ(
        rig.linesWith("anywhere: this computer is on the private rail (10.77.0.3); rail-host controls shown"), 1);

    rig.interfaces.push_back({ "utun4", "10.77.0.5" });
    tunnel.refresh();
    EXPECT_EQ(tunnel.phase(), RailPhase::upAt("10.77.0.5")) << "the extension's address wins";

    tunnel.toggle(); // stopping, held
    tunnel.refresh();
    EXPECT_EQ(tunnel.phase(), kStopping) << "stopping with the interface present stays stopping";

    rig.gate->setStatuses({ kApproval });
    tunnel.refresh();
    rig.pump();
    EXPECT_TRUE(tunnel.needsApproval());
    rig.gate->setStatuses({ kEnabled });
    tunnel.refresh();
    rig.pump();
    EXPECT_FALSE(tunnel.needsApproval());
    EXPECT_EQ(rig.linesWith("on the private rail"), 1) << "said once";

    // A later launch starts on the rail already; a still render never does and never refreshes.
    Rig later;
    later.defaults.setBool(kRailSeenKey, true);
    EXPECT_TRUE(later.make().onPrivateRail());
    Rig render;
    render.heroShot = true;
    render.interfaces.push_back({ "wg0", "10.77.0.3" });
    auto& still = render.make();
    still.refresh();
    EXPECT_FALSE(still.onPrivateRail());
    EXPECT_EQ(still.phase(), kOff);
}

TEST(RailTunnel, LaunchRestoreUsesOnlyAnEnabledHelper)
{
    struct Case {
        const char* what;
        std::optional<bool> storedIntent;
        std::optional<int> status;
        bool addressUp;
        RailPhase phase;
        std::string line; // empty: no line about the launch
        int railUps;
    };
    const Case cases[] = {
        { "fresh install, daemon enabled", std::nullopt, kEnabled, false, RailPhase::upAt("10.77.0.3"),
            "anywhere: bringing the rail up at launch (intent ON; helper engine, no prompts possible)", 1 },
        { "intent on, daemon awaiting approval", true, kApproval, false, kOff,
            "anywhere: intent is ON but the rail daemon is not approved yet — staying quiet", 0 },
        { "intent on, this copy may not ask", true, std::nullopt, false, kOff,
            "anywhere: sim gate status none", 0 },
        { "intent on, the rail is already up", true, kEnabled, true, RailPhase::upAt("10.77.0.3"), "", 0 },
        { "intent off", false, kEnabled, false, kOff, "", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.bundle = true; // at launch the extension is never used, even when present
        if (c.storedIntent)
            rig.defaults.setBool(kIntentKey, *c.storedIntent);
        if (c.addressUp)
            rig.interfaces.push_back({ "wg0", "10.77.0.3" });
        rig.gate->setStatuses({ c.status });
        rig.helper->scripts = { { "railUp", upWith("10.77.0.3") } };
        auto& tunnel = rig.make();
        tunnel.restoreIntentAtLaunch();
        rig.pump();
        EXPECT_EQ(tunnel.phase(), c.phase) << rig.allLines();
        if (!c.line.empty()) {
            EXPECT_EQ(rig.linesWith(c.line), 1) << rig.allLines();
        }
        EXPECT_EQ(rig.linesWith("at launch"), c.line.find("at launch") != std::string::npos ? 1 : 0);
        EXPECT_EQ(rig.helper->count("railUp"), c.railUps);
        EXPECT_TRUE(rig.sysex->requests().empty());
        EXPECT_EQ(rig.gate->loginItemOpens(), 0) << "no pane opens at launch";
        EXPECT_TRUE(rig.opened.empty());
        EXPECT_EQ(rig.pushes, 0);
    }
}

TEST(RailTunnel, EngineChoice)
{
    struct Case {
        const char* what;
        bool bundle;
        std::optional<std::string> setting;
        RailEngine engine;
    };
    const Case cases[] = {
        { "no extension bundle (Linux)", false, std::nullopt, RailEngine::helper },
        { "bundle present", true, std::nullopt, RailEngine::ne },
        { "bundle present, helper chosen", true, "helper", RailEngine::helper },
        { "any other setting", true, "Helper", RailEngine::ne },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.bundle = c.bundle;
        if (c.setting)
            rig.defaults.setString(kEngineKey, *c.setting);
        EXPECT_EQ(rig.make().engine(), c.engine);
    }
}

TEST(RailTunnel, ApprovalWaitPollsUntilTheDaemonIsEnabled)
{
    Rig rig;
    // First read, the read after registering, then four polls waiting, then enabled.
    rig.gate->setStatuses(
        { kNotRegistered, kApproval, kApproval, kApproval, kApproval, kApproval, kEnabled });
    rig.helper->scripts = { { "railUp", upWith("10.77.0.3") } };
    auto& tunnel = rig.make();
    tunnel.toggle();
    rig.pump();
    EXPECT_EQ(tunnel.phase(), kOff);
    EXPECT_TRUE(tunnel.needsApproval());
    EXPECT_EQ(rig.gate->registrations(), 1);
    EXPECT_EQ(rig.gate->loginItemOpens(), 1);
    EXPECT_TRUE(tunnel.approvalPollRunning());
    rig.advance(8.0);
    EXPECT_EQ(rig.helper->count("railUp"), 0);
    EXPECT_TRUE(tunnel.needsApproval());
    rig.advance(2.0); // the fifth poll sees it enabled and starts by itself
    EXPECT_FALSE(tunnel.needsApproval());
    EXPECT_FALSE(tunnel.approvalPollRunning());
    EXPECT_EQ(tunnel.phase(), RailPhase::upAt("10.77.0.3")) << rig.allLines();

    // Never approved: 60 reads 2 s apart, then the poll ends silently; arming twice keeps one poll.
    Rig never;
    never.gate->setStatuses({ kApproval });
    auto& waiting = never.make();
    waiting.toggle();
    never.pump();
    waiting.toggle(); // a second start re-arms
    never.pump();
    const int readsBefore = never.gate->reads();
    never.advance(130.0);
    EXPECT_EQ(never.gate->reads() - readsBefore, 60);
    EXPECT_FALSE(waiting.approvalPollRunning());
    EXPECT_EQ(never.helper->count("railUp"), 0);
    EXPECT_EQ(waiting.phase(), kOff);
}

TEST(RailTunnel, AppleEngineOpensOnlyWhileUp)
{
    Rig rig;
    auto& tunnel = rig.make();
    tunnel.openAppleEngine();
    EXPECT_TRUE(rig.opened.empty());
    EXPECT_TRUE(rig.lines.empty()) << "neither logs nor opens while off";
    rig.interfaces.push_back({ "wg0", "10.77.0.3" });
    tunnel.refresh();
    tunnel.openAppleEngine();
    EXPECT_EQ(rig.opened, std::vector<std::string> { "vnc://10.77.0.2" });
    EXPECT_EQ(rig.linesWith("anywhere: opening the home computer in the VNC viewer → vnc://10.77.0.2"), 1);
}

} // namespace
} // namespace kovra::rail::test
