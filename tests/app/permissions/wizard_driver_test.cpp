#include "app/shell/app_relaunch.h"
#include "kit_fixture.h"
#include "support/async_wait.h"

#include <fstream>

namespace kovra::test {
namespace {

using Driver = KitFixture;

TEST(DriverRules, SettleTimesWindowSizeAndLaunchRule)
{
    EXPECT_EQ(VQPermissionWizard::settleWindow(120), 180);
    EXPECT_EQ(VQPermissionWizard::settleWindow(3600), 15);
    EXPECT_FALSE(VQPermissionWizard::shouldSettleBeforePresenting({ "screen" }, {}));
    EXPECT_TRUE(VQPermissionWizard::shouldSettleBeforePresenting({ "screen" }, { "screen" }));
    EXPECT_FALSE(VQPermissionWizard::shouldSettleBeforePresenting({}, { "screen" }));
    EXPECT_EQ(VQPermissionWizard::settleRecheckDelay(14.9), 0.5);
    EXPECT_EQ(VQPermissionWizard::settleRecheckDelay(15), 5.0);
    EXPECT_EQ(VQPermissionWizard::settleRecheckDelay(std::nan("")), 5.0);
    VQPermissionWizard::contentHeight = 870;
    EXPECT_EQ(VQPermissionWizard::windowHeight(1000), 870);
    EXPECT_EQ(VQPermissionWizard::windowHeight(500), 560);
    EXPECT_EQ(VQPermissionWizard::windowHeight(std::nullopt), 870);
    VQPermissionWizard::contentHeight = 700;

    struct Case {
        bool installed;
        int parent;
        bool userManager;
        bool anyLaunch;
        bool app;
    };
    const Case cases[] = { { true, 1, false, false, true }, { true, 4242, true, false, true },
        { true, 4242, false, false, false }, { false, 1, false, false, false },
        { false, 4242, false, true, true } };
    for (const auto& c : cases) {
        std::map<std::string, std::string> env;
        if (c.anyLaunch)
            env["VQ_WIZARD_ANY_LAUNCH"] = "1";
        EXPECT_EQ(VQPermissionWizard::launchedAsApp(c.installed, c.parent, c.userManager, env), c.app)
            << c.installed << " " << c.parent << " " << c.userManager;
    }
    EXPECT_FALSE(VQPermissionWizard::launchedAsApp(false, 1, false, { { "VQ_WIZARD_ANY_LAUNCH", "yes" } }));
    EXPECT_FALSE(VQPermissionWizard::isUserServiceManager(::getpid()));
}

TEST_F(Driver, PresentsOnlyForWhatIsMissingAndKeepsSkips)
{
    grants->setScreenCapture(true);
    grants->setAccessibility(true);
    configure(hostPermissions());
    VQPermissionWizard::presentIfNeeded(1.5);
    EXPECT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].at, now + 1.5);
    runUntil(now + 2);
    EXPECT_EQ(count("wizard: not needed (granted or skipped: screen,accessibility)"), 1);
    EXPECT_TRUE(shown.empty());

    // Accessibility off but skipped: still not needed.
    grants->setAccessibility(false);
    VQPermissionWizard::markSkipped("accessibility");
    VQPermissionWizard::presentIfNeeded(0);
    runUntil(now + 1);
    EXPECT_EQ(count("wizard: not needed"), 2);
    EXPECT_TRUE(shown.empty());

    // Granted after it was skipped: the skip is cleared, and losing the grant later asks again.
    grants->setAccessibility(true);
    VQPermissionWizard::presentIfNeeded(0);
    runUntil(now + 1);
    EXPECT_EQ(count("wizard: granted since it was skipped, so the skip is cleared: accessibility"), 1);
    EXPECT_TRUE(VQPermissionWizard::skippedIDs().empty());
    grants->setAccessibility(false);
    VQPermissionWizard::presentIfNeeded(0);
    runUntil(now + 1);
    EXPECT_EQ(count("wizard: presenting for accessibility"), 1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0]);

    // A skipped permission whose switch is on but not honoured is outstanding.
    VQPermissionWizard::markSkipped("accessibility");
    VQPermissionWizard::permissions[1].checkboxProbe = [] { return true; };
    VQPermissionWizard::presentIfNeeded(0);
    runUntil(now + 1);
    EXPECT_EQ(count("wizard: presenting for accessibility"), 2);
}

TEST_F(Driver, NotStartedAsAnAppNeverOpens)
{
    installedCopy = false;
    configure(hostPermissions());
    VQPermissionWizard::presentIfNeeded(1.5);
    EXPECT_TRUE(scheduled.empty());
    EXPECT_EQ(
        count(
            "wizard: not opened: this copy was not started as an app (parent pid 1, kovra-desktop), so its "
            "grants are those of whatever started it, not Kovra Desktop's"),
        1);
    environment["VQ_WIZARD_ANY_LAUNCH"] = "1";
    VQPermissionWizard::presentIfNeeded(1.5);
    EXPECT_EQ(scheduled.size(), 1u);
}

TEST_F(Driver, GrantsHeldLastRunAreWaitedForWithinTheSettleWindow)
{
    // Last run this identity held Screen Recording; now it reads off, shortly after a login.
    grants->setScreenCapture(true);
    grants->setAccessibility(true);
    configure(hostPermissions());
    grants->setScreenCapture(false);
    configure(hostPermissions());
    ASSERT_EQ(VQPermissionWizard::priorGranted, (std::set<std::string> { "accessibility", "screen" }));
    uptime = 120; // settle window 180 s
    const double start = now;
    VQPermissionWizard::presentIfNeeded(0);
    runUntil(start + 14);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(count("presenting"), 0);
    EXPECT_EQ(count("wizard: settling, screen read false but were held last run"), 29)
        << "every 0.5 s for 15 s";
    runUntil(start + 179);
    EXPECT_TRUE(shown.empty());
    runUntil(start + 200);
    EXPECT_EQ(count("wizard: presenting for screen"), 1) << "asked once the settle window is over";
    EXPECT_EQ(shown.size(), 1u);

    // A first launch under a new identity asks at once.
    lines.clear();
    shown.clear();
    std::ofstream(VQPermissionState::fileURL())
        << R"({"bundle_id":"com.morvith.kovramymac.mac","permissions":[{"id":"screen","capability_probe":true}]})";
    configure(hostPermissions());
    EXPECT_TRUE(VQPermissionWizard::priorGranted.empty());
    EXPECT_EQ(VQPermissionWizard::priorRecordWriter, "com.morvith.kovramymac.mac");
    VQPermissionWizard::presentIfNeeded(0);
    runUntil(now + 1);
    EXPECT_EQ(count("wizard: first launch as com.ostrel.kovradesktop (the record was written by "
                    "com.morvith.kovramymac.mac); screen not held by this id, asking now"),
        1);
    EXPECT_EQ(shown.size(), 1u);
}

struct FreshCheck : KitFixture {
    std::optional<GrantMap> fresh;
    int restarts = 0;
    bool restartWorks = true;
    void arm()
    {
        VQPermissionWizard::freshProcessGrants = [this] { return fresh; };
        VQPermissionWizard::restartThisProcess = [this] {
            ++restarts;
            return restartWorks;
        };
        VQPermissionWizard::StaleRestarts::fileURLOverride
            = std::filesystem::path(home.path().toStdString()) / "restarts.json";
    }
    void decide()
    {
        VQPermissionWizard::decideAndPresent(std::nullopt, now);
        runUntil(now);
    }
};

TEST_F(FreshCheck, AGrantOnlyAFreshCopySeesRestartsAtMostTwiceInTenMinutes)
{
    configure(hostPermissions());
    arm();
    fresh = GrantMap { { "screen", true }, { "accessibility", true } };
    const auto restartThenHold = [&] {
        decide();
        grants->setScreenCapture(true);
        grants->setAccessibility(true);
        decide(); // the relaunched run reads them held
        grants->setScreenCapture(false);
        grants->setAccessibility(false);
        now += 5;
    };
    restartThenHold();
    EXPECT_EQ(restarts, 1);
    EXPECT_TRUE(shown.empty());
    restartThenHold();
    EXPECT_EQ(restarts, 2);
    EXPECT_EQ(count("wizard: the restart for screen,accessibility held"), 2);
    EXPECT_EQ(VQPermissionWizard::StaleRestarts::recent(now).size(), 2u);
    decide();
    EXPECT_EQ(restarts, 2) << "a third within the window is refused";
    EXPECT_EQ(count("wizard: presenting for screen,accessibility (a fresh process holds it, and a restart is "
                    "ruled out "
                    "or used up)"),
        1);
    EXPECT_EQ(shown.size(), 1u);
    now += 700;
    EXPECT_TRUE(VQPermissionWizard::StaleRestarts::recent(now).empty());

    // The fresh copy reads it off too, or cannot answer: the wizard is shown with the reason.
    fresh = GrantMap { { "screen", false }, { "accessibility", true } };
    decide();
    EXPECT_EQ(count("(a fresh process reads it off too)"), 1);
    fresh.reset();
    decide();
    EXPECT_EQ(count("(fresh check could not answer)"), 1);
    EXPECT_EQ(restarts, 2);
}

TEST_F(FreshCheck, ARestartThatDidNotHoldTurnsRestartsOffUntilTheGrantReadsHeld)
{
    configure(hostPermissions());
    arm();
    grants->setAccessibility(true);
    fresh = GrantMap { { "screen", true } };
    decide();
    ASSERT_EQ(restarts, 1);
    // The next launch still reads it off: the restart did not hold.
    now += 30;
    fresh.reset();
    decide();
    EXPECT_EQ(count("wizard: RESTART DID NOT HOLD for screen: still off after the relaunch, so automatic "
                    "restarts for "
                    "it are off on this computer until it reads held again"),
        1);
    EXPECT_EQ(VQPermissionWizard::RestartSurvival::didNotHold(), std::set<std::string> { "screen" });
    fresh = GrantMap { { "screen", true } };
    decide();
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(
        count(
            "wizard: a fresh copy holds screen but an automatic restart is off for it (restartsOnStaleGrant "
            "false, or a restart did not hold on this computer); asking instead"),
        1);
    grants->setScreenCapture(true);
    decide();
    EXPECT_EQ(count("wizard: screen reads held again, so automatic restarts for it are back on"), 1);
    EXPECT_TRUE(VQPermissionWizard::RestartSurvival::didNotHold().empty());

    // A restart hook that fails drops the pending record; the wizard is asked for instead.
    grants->setScreenCapture(false);
    restartWorks = false;
    now += 1000;
    decide();
    EXPECT_EQ(restarts, 2);
    EXPECT_FALSE(vqStore().contains("VQPermissionWizard.restartPending.kovra"));
    EXPECT_EQ(shown.size(), 3u);
    // A restart that held says so at the next launch.
    restartWorks = true;
    now += 1000;
    decide();
    grants->setScreenCapture(true);
    decide();
    EXPECT_EQ(count("wizard: the restart for screen held"), 1);
}

TEST_F(FreshCheck, RestartGoesThroughTheAppsRelauncher)
{
    // The relaunch plan every restart uses: this executable, in the background, flagged.
    const auto plan = AppRelaunch::standardPlan();
    std::error_code error;
    EXPECT_EQ(plan.job.program, std::filesystem::read_symlink("/proc/self/exe", error).string());
    EXPECT_TRUE(plan.job.arguments.empty());
    ASSERT_TRUE(plan.job.environment);
    EXPECT_EQ(plan.job.environment->at("VQ_BACKGROUND_LAUNCH"), "1");

    AppRelaunch::Plan recorded;
    recorded.job.program = "/bin/true";
    recorded.waitLimit = std::chrono::milliseconds(10);
    recorded.quitAfter = std::chrono::milliseconds(0);
    bool quitAsked = false;
    AppRelaunch::configure(recorded, [&] { quitAsked = true; });
    configure(hostPermissions());
    VQPermissionWizard::enableFreshProcessCheck();
    VQPermissionWizard::freshProcessGrants = [] {
        return GrantMap { { "screen", true }, { "accessibility", true } };
    };
    VQPermissionWizard::StaleRestarts::fileURLOverride
        = std::filesystem::path(home.path().toStdString()) / "r.json";
    decide();
    EXPECT_TRUE(test::pumpUntil([&] { return quitAsked; }));
    EXPECT_EQ(
        count(
            "wizard: PERMISSION HELD BUT UNSEEN: a fresh copy of Kovra Desktop holds what this one reads as "
            "off; restarting in the background instead of asking"),
        1);
    EXPECT_TRUE(shown.empty());
    AppRelaunch::configure(AppRelaunch::standardPlan(), {});
}

TEST_F(FreshCheck, StaleRecheckAsksAtMostEveryThirtySecondsAndOnlyWhenIncapable)
{
    EXPECT_FALSE(VQPermissionWizard::StaleRecheck::due(true, std::nullopt, now));
    EXPECT_TRUE(VQPermissionWizard::StaleRecheck::due(false, std::nullopt, now));
    EXPECT_FALSE(VQPermissionWizard::StaleRecheck::due(false, now - 10, now));
    EXPECT_TRUE(VQPermissionWizard::StaleRecheck::due(false, now - 31, now));

    configure(hostPermissions());
    arm();
    std::vector<std::string> logged;
    const auto log = [&](const std::string& line) { logged.push_back(line); };
    fresh = GrantMap { { "screen", false }, { "accessibility", true } };
    VQPermissionWizard::StaleRecheck::tick(false, now, log);
    VQPermissionWizard::StaleRecheck::tick(false, now, log); // one question in flight
    runUntil(now);
    EXPECT_EQ(logged,
        std::vector<std::string> { "stale-recheck: capability off here; a fresh copy reads it off too" });
    VQPermissionWizard::StaleRecheck::tick(false, now + 10, log);
    runUntil(now + 10);
    EXPECT_EQ(logged.size(), 1u);
    fresh = GrantMap { { "screen", true }, { "accessibility", true } };
    VQPermissionWizard::StaleRecheck::tick(false, now + 31, log);
    runUntil(now + 31);
    EXPECT_EQ(logged.back(), "stale-recheck: capability off here; a fresh copy reads it held");
    EXPECT_EQ(restarts, 1);
    fresh.reset();
    VQPermissionWizard::StaleRecheck::tick(false, now + 62, log);
    runUntil(now + 62);
    EXPECT_EQ(logged.back(), "stale-recheck: capability off here; a fresh copy reads nothing (no answer)");
    // The grants come on between this run's reading and the fresh copy's: this run reads them held
    // again before it would restart, and goes on.
    fresh = GrantMap { { "screen", true }, { "accessibility", true } };
    VQPermissionWizard::StaleRecheck::tick(false, now + 93, log);
    grants->setScreenCapture(true);
    grants->setAccessibility(true);
    runUntil(now + 93);
    EXPECT_EQ(logged.back(), "stale-recheck: capability off here; a fresh copy reads it held");
    EXPECT_EQ(restarts, 1) << "a grant that came on during the question restarted the run";
    EXPECT_EQ(count("wizard: screen,accessibility came on while a fresh copy was asked; this run reads them "
                    "held too and goes on"),
        1);
}

TEST(FreshRules, VerdictsAndEligibility)
{
    const GrantMap both { { "a", true }, { "b", true } };
    using V = VQPermissionWizard::StaleVerdict;
    EXPECT_EQ(VQPermissionWizard::staleVerdict({ "a", "b" }, both, 0, 2), V::restart);
    EXPECT_EQ(
        VQPermissionWizard::staleVerdict({ "a", "b" }, GrantMap { { "a", true }, { "b", false } }, 0, 2),
        V::present);
    EXPECT_EQ(VQPermissionWizard::staleVerdict({ "a", "c" }, both, 0, 2), V::present);
    EXPECT_EQ(VQPermissionWizard::staleVerdict({ "a" }, both, 2, 2), V::present);
    EXPECT_EQ(VQPermissionWizard::staleVerdict({ "a" }, std::nullopt, 0, 2), V::present);
    EXPECT_EQ(VQPermissionWizard::staleVerdict({}, both, 0, 2), V::present);
    EXPECT_TRUE(VQPermissionWizard::restartEligible({ "a" }, {}, {}));
    EXPECT_FALSE(VQPermissionWizard::restartEligible({ "a" }, { "a" }, {}));
    EXPECT_FALSE(VQPermissionWizard::restartEligible({ "a" }, {}, { "a" }));
    EXPECT_FALSE(VQPermissionWizard::restartEligible({}, {}, {}));
    EXPECT_TRUE(VQPermissionWizard::shouldAutoRelaunch(true, false, false, false));
    EXPECT_FALSE(VQPermissionWizard::shouldAutoRelaunch(true, false, false, true));
}

TEST_F(FreshCheck, PromptsAskOnlyForWhatIsReallyMissing)
{
    using A = VQPermissionWizard::AccessibilityAsk;
    EXPECT_EQ(VQPermissionWizard::askDecision(true, std::nullopt, true), A::nothing);
    EXPECT_EQ(VQPermissionWizard::askDecision(false, std::nullopt, false), A::prompt);
    EXPECT_EQ(VQPermissionWizard::askDecision(false, std::nullopt, true), A::askFresh);
    EXPECT_EQ(VQPermissionWizard::askDecision(false, true, true), A::restart);
    EXPECT_EQ(VQPermissionWizard::askDecision(false, false, true), A::prompt);

    using G = platform::PrivacyGrant;
    // Unarmed: a grant reading off is prompted for at once, one reading on is not.
    grants->setAccessibility(true);
    VQPermissionProbes::requestAccessibilityPrompt();
    VQPermissionProbes::requestScreenRecordingPrompt();
    EXPECT_EQ(grants->grantRequests(), std::vector<G> { G::screenCapture });

    // Armed, with the permissions configured.
    configure(hostPermissions());
    arm();
    grants->setAccessibility(false);
    fresh = GrantMap { { "screen", false }, { "accessibility", false } };
    VQPermissionProbes::requestScreenRecordingPrompt();
    EXPECT_EQ(grants->grantRequests().size(), 1u) << "waits for the fresh answer";
    runUntil(now);
    EXPECT_EQ(grants->grantRequests().size(), 2u) << "off there too: the system prompt";
    fresh.reset();
    VQPermissionProbes::requestScreenRecordingPrompt();
    runUntil(now);
    EXPECT_EQ(grants->grantRequests().size(), 2u) << "no answer: nothing shown";
    fresh = GrantMap { { "screen", false } };
    VQPermissionProbes::requestScreenRecordingPrompt();
    grants->setScreenCapture(true); // turned on before the answer came
    runUntil(now);
    EXPECT_EQ(grants->grantRequests().size(), 2u);
    grants->setScreenCapture(false);
    fresh = GrantMap { { "accessibility", true } };
    VQPermissionProbes::requestAccessibilityPrompt();
    runUntil(now);
    EXPECT_EQ(restarts, 1) << "held in a fresh copy: restart instead of a prompt";
    EXPECT_EQ(count("wizard: PERMISSION HELD BUT UNSEEN at Allow: a fresh copy holds accessibility; "
                    "restarting instead of asking again"),
        1);
    // A restart that cannot happen opens the pane instead.
    restartWorks = false;
    now += 5;
    VQPermissionProbes::requestAccessibilityPrompt();
    runUntil(now);
    EXPECT_EQ(VQPermissionProbes::systemSettings()->opened(),
        std::vector<std::filesystem::path> { VQPermissionProbes::Pane::accessibility });
    // A pane no configured permission has: the prompt directly, no fresh question.
    grants->setListenEvent(platform::ListenAccess::denied);
    VQPermissionProbes::requestInputMonitoringPrompt();
    EXPECT_EQ(grants->grantRequests().back(), G::listenEvent);
    EXPECT_EQ(
        count("prompt: Screen capture reads off; asking the system for it (this desktop shows no dialog)"),
        2)
        << "each prompt shown is a decision line";
}

TEST_F(Driver, PresentBuildsOneWindowAndItsCloseWritesTheFileOnce)
{
    configure(hostPermissions());
    const auto file = VQPermissionState::fileURL();
    std::filesystem::remove(file);
    VQPermissionWizard::present(true);
    VQPermissionWizard::present(false);
    EXPECT_EQ(shown, (std::vector<bool> { true, false }));
    VQPermissionWizard::close();
    EXPECT_TRUE(std::filesystem::exists(file));
    std::filesystem::remove(file);
    VQPermissionWizard::windowDidClose();
    EXPECT_FALSE(std::filesystem::exists(file)) << "the second run of one close writes nothing";

    // Unconfigured, nothing is presented.
    VQPermissionWizard::brand.reset();
    VQPermissionWizard::present(true);
    EXPECT_EQ(shown.size(), 2u);
}

} // namespace
} // namespace kovra::test

namespace kovra::test {
namespace {

TEST_F(Driver, PaneTitleNamesWhereTheGrantIsGivenNow)
{
    auto permissions = hostPermissions();
    const auto& input = permissions[1];
    struct Case {
        platform::ListenAccess listen;
        bool ax;
        const char* title;
    };
    const Case cases[] = { { platform::ListenAccess::unknown, true, "Input control" },
        { platform::ListenAccess::denied, true, "Input reading" },
        { platform::ListenAccess::denied, false, "Input control" } };
    for (const auto& c : cases) {
        grants->setListenEvent(c.listen);
        grants->setAccessibility(c.ax);
        EXPECT_EQ(input.paneTitle(), c.title);
        EXPECT_EQ(permissions[0].paneTitle(), "Screen Recording");
    }
}

} // namespace
} // namespace kovra::test
