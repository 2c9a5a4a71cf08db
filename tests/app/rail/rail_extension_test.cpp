// The extension engine against the simulated system extension and tunnel parts: activation and
// approval, the saved configuration, the start with its address wait and probe, every fall-back
// to the helper, the stop, and the move of a live helper rail onto the extension.
#include "rail_rig.h"

#include <gtest/gtest.h>

namespace kovra::rail::test {
namespace {

using platform::TunnelError;

const RailPhase kOff { RailPhase::off, {} };

Rig& extensionRig(Rig& rig)
{
    rig.bundle = true;
    rig.helper->scripts = { { "railUp", upWith("10.77.0.3") }, { "railDown", downOk() },
        { "railAddHomeRoute", reply(true, "home route via utun5") } };
    return rig;
}

TEST(RailExtensionEngine, FirstStartFallsBackUntilApprovedThenMovesTheLiveRail)
{
    Rig rig;
    auto& tunnel = extensionRig(rig).make();
    tunnel.toggle();
    ASSERT_EQ(rig.sysex->requests().size(), 1u);
    EXPECT_EQ(rig.sysex->requests()[0].identifier, "com.ostrel.kovradesktop.tunnel");
    EXPECT_EQ(tunnel.sysexState(), (SysexState { SysexState::activating, {} }));
    EXPECT_TRUE(rig.sysex->last().replaceInstalled()) << "the bundled copy always replaces";

    rig.sysex->last().needsUserApproval();
    rig.pump();
    EXPECT_EQ(tunnel.sysexState(), (SysexState { SysexState::needsApproval, {} }));
    EXPECT_EQ(rig.opened.front(), "x-apple.systempreferences:com.apple.LoginItems-Settings.extension");
    EXPECT_EQ(
        rig.linesWith(
            "anywhere: NE engine unavailable (system extension awaiting approval) - falling back to the "
            "helper engine"),
        1);
    EXPECT_TRUE(tunnel.neUnavailable());
    EXPECT_EQ(tunnel.phase(), RailPhase::upAt("10.77.0.3")) << rig.allLines();
    EXPECT_EQ(rig.provider->saves(), 0);

    // The person approves: the rail moves from the helper to the extension.
    rig.sysex->last().finished(0);
    rig.pump();
    EXPECT_EQ(rig.linesWith("anywhere: system extension active (result=0)"), 1);
    EXPECT_EQ(rig.linesWith("anywhere: approval landed, NE engine is available again"), 1);
    EXPECT_EQ(rig.linesWith("anywhere: moving the live rail from the helper to the NE engine"), 1);
    EXPECT_EQ(rig.helper->count("railDown"), 1);
    ASSERT_EQ(rig.sysex->requests().size(), 2u) << "a new request for the extension start";
    rig.sysex->last().finished(0);
    rig.pump();
    EXPECT_EQ(rig.created, 1);
    EXPECT_EQ(rig.linesWith(
                  "anywhere: NE identity pubkey cHVibGljLWtleS1vZi10aGlzLW1hYy0zMi1ieXRlcyE= -> register as "
                  "the 10.77.0.5 peer on the hub"),
        1);
    ASSERT_EQ(rig.provider->saved().size(), 1u);
    EXPECT_EQ(rig.provider->starts(), 1);
    EXPECT_EQ(tunnel.phase(), RailPhase::upAt("10.77.0.5")) << rig.allLines();
    EXPECT_EQ(rig.linesWith("anywhere: rail UP at 10.77.0.5 (engine=ne)"), 1);
    EXPECT_EQ(rig.probes, std::vector<std::string> { "10.77.0.2:22" });
    EXPECT_EQ(rig.linesWith("anywhere: NE reachability OK (tcp 10.77.0.2:22)"), 1);
    for (const auto& line : rig.lines)
        EXPECT_EQ(line.find("cHJpdmF0ZS1rZXktb2YtdGhpcy1tYWMtMzItYnl0ZXM="), std::string::npos)
            << "private key logged";

    // A second start reuses the saved configuration and the identity.
    tunnel.toggle();
    rig.pump();
    EXPECT_EQ(tunnel.phase(), kOff) << rig.allLines();
    EXPECT_EQ(rig.provider->stops(), 1);
    tunnel.toggle();
    rig.sysex->last().finished(0);
    rig.pump();
    EXPECT_EQ(rig.provider->saved().size(), 1u);
    EXPECT_EQ(rig.created, 1);
    EXPECT_EQ(tunnel.phase(), RailPhase::upAt("10.77.0.5"));
}

TEST(RailExtensionEngine, EveryFailureFallsBackToTheHelperWithItsReason)
{
    const TunnelError boom { "NEConfigurationErrorDomain", 1, "boom" };
    struct Case {
        const char* what;
        std::function<void(Rig&)> arrange;
        std::function<void(Rig&)> answer; // the activation's answer
        std::string reason;
    };
    auto finish = [](Rig& r) { r.sysex->last().finished(0); };
    const Case cases[] = {
        { "activation failed", [](Rig&) {}, [boom](Rig& r) { r.sysex->last().failed(boom); },
            "system extension activation failed: boom" },
        { "damaged key",
            [](Rig& r) {
                r.identityError = RailIdentityError(-2, "stored rail key is not a valid X25519 key");
            },
            finish, "could not read this computer's rail key: stored rail key is not a valid X25519 key" },
        { "preferences", [boom](Rig& r) { r.provider->loadError = boom; }, finish, "NE preferences: boom" },
        { "save", [boom](Rig& r) { r.provider->saveErrors = { boom }; }, finish, "NE save: boom" },
        { "reload", [boom](Rig& r) { r.provider->reloadError = boom; }, finish, "NE reload: boom" },
        { "start", [boom](Rig& r) { r.provider->startError = boom; }, finish, "NE startVPNTunnel: boom" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        auto& tunnel = extensionRig(rig).make();
        c.arrange(rig);
        tunnel.toggle();
        c.answer(rig);
        rig.pump();
        EXPECT_EQ(rig.linesWith("anywhere: NE engine unavailable (" + c.reason
                      + ") - falling back to the helper engine"),
            1)
            << rig.allLines();
        EXPECT_EQ(tunnel.phase(), RailPhase::upAt("10.77.0.3"));
        EXPECT_EQ(tunnel.engine(), RailEngine::helper) << "latched for the rest of the run";
    }
    Rig rig;
    auto& tunnel = extensionRig(rig).make();
    tunnel.toggle();
    rig.sysex->last().failed(boom);
    rig.pump();
    EXPECT_EQ(tunnel.sysexState(), (SysexState { SysexState::failed, "boom" }));
    EXPECT_EQ(rig.linesWith("anywhere: system extension activation FAILED: Error "
                            "Domain=NEConfigurationErrorDomain Code=1 \"boom\""),
        1);
    // A toggle on by hand clears the latch and tries the extension again.
    tunnel.toggle();
    rig.pump();
    tunnel.toggle();
    EXPECT_EQ(
        rig.linesWith("anywhere: toggled on by hand — retrying the NE engine (fallback latch cleared)"), 1);
    EXPECT_EQ(rig.sysex->requests().size(), 2u);
}

TEST(RailExtensionEngine, AwaitingConfigurationApprovalIsRetriedFourTimes)
{
    Rig rig;
    auto& tunnel = extensionRig(rig).make();
    const TunnelError code5 { platform::kVpnErrorDomain, 5, "permission denied" };
    rig.provider->saveErrors = { code5, code5, code5, code5, code5 };
    tunnel.toggle();
    rig.sysex->last().finished(0);
    rig.pump();
    rig.advance(10.0);
    EXPECT_EQ(rig.provider->saves(), 5);
    for (int left = 4; left >= 1; --left)
        EXPECT_EQ(rig.linesWith(
                      "anywhere: NE saveToPreferences Code=5 (awaiting VPN config approval) - retry in 2.5s ("
                      + std::to_string(left) + " left)"),
            1);
    EXPECT_EQ(rig.linesWith("(NE save: permission denied) - falling back"), 1) << rig.allLines();

    // Approved on the third offer: the tunnel starts.
    Rig approved;
    auto& later = extensionRig(approved).make();
    approved.provider->saveErrors = { code5, code5 };
    later.toggle();
    approved.sysex->last().finished(0);
    approved.advance(6.0);
    EXPECT_EQ(approved.provider->saves(), 3);
    EXPECT_EQ(later.phase(), RailPhase::upAt("10.77.0.5")) << approved.allLines();
}

TEST(RailExtensionEngine, AnAddressThatNeverComesFallsBackAfterTwentyLooks)
{
    for (const bool helperAddress : { false, true }) {
        SCOPED_TRACE(helperAddress ? "a helper address seen" : "no address");
        Rig rig;
        rig.extensionBringsAddress = false;
        auto& tunnel = extensionRig(rig).make();
        if (helperAddress)
            rig.interfaces.push_back({ "wg0", "10.77.0.9" });
        // Held so the fall-back's helper start does not change the addresses seen.
        rig.helper->scripts["railUp"] = silent();
        tunnel.toggle();
        rig.sysex->last().finished(0);
        rig.advance(9.8);
        EXPECT_EQ(rig.linesWith("never appeared"), 0);
        rig.advance(0.2);
        EXPECT_EQ(rig.linesWith(
                      std::string("(NE tunnel started but 10.77.0.5 never appeared (rail addresses seen: ")
                      + (helperAddress ? "10.77.0.9" : "none") + "))"),
            1)
            << rig.allLines();
    }
}

// The person switches the rail off while its extension start is still under way: nothing that
// answers afterwards (the address wait running out, a late approval request) brings it up again.
TEST(RailExtensionEngine, ASwitchOffDuringTheStartStaysOff)
{
    struct Case {
        const char* name;
        std::function<void(Rig&, RailTunnel&)> startThenStop;
        int tunnelStarts;
    };
    const Case cases[] = {
        { "off while the address is awaited",
            [](Rig& rig, RailTunnel& tunnel) {
                rig.extensionBringsAddress = false;
                tunnel.toggle();
                rig.sysex->last().finished(0);
                rig.advance(2);
                tunnel.stop();
                rig.advance(12);
            },
            1 },
        { "off before the system asks for approval",
            [](Rig& rig, RailTunnel& tunnel) {
                tunnel.toggle();
                tunnel.stop();
                rig.pump();
                rig.sysex->last().needsUserApproval();
                rig.pump();
            },
            0 },
        { "off while the configuration waits to be saved again",
            [](Rig& rig, RailTunnel& tunnel) {
                rig.provider->saveErrors = { TunnelError { platform::kVpnErrorDomain, 5, "permission denied" } };
                tunnel.toggle();
                rig.sysex->last().finished(0);
                rig.pump();
                tunnel.stop();
                rig.advance(5);
            },
            0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto& tunnel = extensionRig(rig).make();
        c.startThenStop(rig, tunnel);
        rig.pump();
        EXPECT_EQ(rig.helper->count("railUp"), 0) << rig.allLines();
        EXPECT_EQ(rig.linesWith("falling back to the helper engine"), 0);
        EXPECT_EQ(tunnel.phase(), kOff);
        EXPECT_EQ(rig.provider->starts(), c.tunnelStarts);
    }
}

TEST(RailExtensionEngine, HubProbeLogsOneOutcome)
{
    struct Case {
        ProbeResult result;
        std::string line;
    };
    const Case cases[] = {
        { { true, false, {} }, "anywhere: NE reachability OK (tcp 10.77.0.2:22)" },
        { { false, false, "Connection refused" },
            "anywhere: NE reachability not confirmed (Connection refused); the Rig may be asleep, or the "
            "10.77.0.5 peer "
            "is not registered on the hub yet" },
        { { false, true, "SILENT" }, "anywhere: NE reachability probe timed out after 5s (NOT MEASURED)" },
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.probeResult = c.result;
        auto& tunnel = extensionRig(rig).make();
        tunnel.toggle();
        rig.sysex->last().finished(0);
        rig.pump();
        EXPECT_EQ(rig.linesWith(c.line), 1) << rig.allLines();
        EXPECT_EQ(rig.linesWith("anywhere: NE reachability"), 1);
    }
}

TEST(RailExtensionEngine, PendingActivationIsReplacedAndAStopWithoutConfigurationVerifies)
{
    Rig rig;
    auto& tunnel = extensionRig(rig).make();
    tunnel.toggle(); // first activation pending
    tunnel.start(); // a second request replaces its completion
    ASSERT_EQ(rig.sysex->requests().size(), 2u);
    rig.sysex->requests()[1].answers.finished(0);
    rig.pump();
    rig.sysex->requests()[0].answers.finished(0); // the first one answers late: no completion left
    rig.pump();
    EXPECT_EQ(rig.provider->saves(), 1) << "the tunnel was installed once";

    Rig fresh;
    auto& stopping = extensionRig(fresh).make();
    stopping.stop();
    fresh.pump();
    EXPECT_EQ(stopping.phase(), kOff);
    EXPECT_EQ(fresh.linesWith("anywhere: rail DOWN (verified: no 10.77.0.x interface)"), 1);
    EXPECT_EQ(fresh.provider->stops(), 0);
}

} // namespace
} // namespace kovra::rail::test
