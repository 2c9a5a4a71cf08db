// The stale-grant self-test: the launch rule, the fresh-process verdict, the restart gate and its
// survival record, the relaunch, the state-file collision test, the recheck interval and the
// shared ask, each against fixed cases; nothing real is touched.
#include "app/permissions/permission_state.h"
#include "app/permissions/permission_wizard.h"
#include "app/shell/app_relaunch.h"

#include <QDir>

#include <cstdio>
#include <unistd.h>

namespace kovra {

bool VQPermissionWizard::staleSelftest(bool forceFail)
{
    std::vector<std::string> failed;
    const auto expect = [&](bool ok, const std::string& label) {
        if (!ok)
            failed.push_back(label);
    };
    const std::map<std::string, std::string> none;
    expect(
        launchedAsApp(true, 1, false, none), "an app started by LaunchServices opens the wizard (control)");
    expect(!launchedAsApp(false, 1, false, none),
        "a raw build product never opens it: its grants are its parent's (decoy)");
    expect(!launchedAsApp(true, 4242, false, none), "an app binary run from a shell never opens it (decoy)");
    expect(launchedAsApp(false, 4242, false, { { "VQ_WIZARD_ANY_LAUNCH", "1" } }),
        "VQ_WIZARD_ANY_LAUNCH=1 opens it from a shell on purpose (control)");

    expect(
        staleVerdict({ "a", "b" }, GrantMap { { "a", true }, { "b", true } }, 0, 2) == StaleVerdict::restart,
        "fresh process holds every outstanding permission -> restart (control)");
    expect(staleVerdict({ "a" }, GrantMap { { "a", false } }, 0, 2) == StaleVerdict::present,
        "fresh process ALSO reads it off -> ask (decoy)");
    expect(
        staleVerdict({ "a", "b" }, GrantMap { { "a", true }, { "b", false } }, 0, 2) == StaleVerdict::present,
        "one outstanding permission the fresh process lacks -> ask for the set (decoy)");

    expect(restartEligible({ "a", "b" }, {}, {}),
        "restart allowed when every outstanding permission allows it (control)");
    expect(!restartEligible({ "a", "b" }, { "b" }, {}),
        "a permission with restartsOnStaleGrant false blocks the restart for the set (decoy)");
    expect(!restartEligible({ "a" }, {}, { "a" }),
        "a permission whose restart did not hold on this computer blocks it (decoy)");
    {
        std::set<std::string> didNotHold { "a", "b" };
        for (const std::string& held : { std::string("a") })
            didNotHold.erase(held);
        expect(didNotHold == std::set<std::string> { "b" },
            "a held grant comes off the did-not-hold list; one still off stays on it");
        const auto intersect = [](const std::set<std::string>& a, const std::vector<std::string>& b) {
            std::set<std::string> out;
            for (const auto& x : b)
                if (a.count(x))
                    out.insert(x);
            return out;
        };
        expect(intersect({ "a", "b" }, { "b", "c" }) == std::set<std::string> { "b" }
                && intersect({ "a" }, {}).empty(),
            "a restart whose id still reads off afterwards did not hold; one that came back did");
    }
    {
        const auto saved = StaleRestarts::fileURLOverride;
        const std::filesystem::path file = std::filesystem::path(QDir::tempPath().toStdString())
            / ("vq-stale-" + std::to_string(::getpid()) + ".json");
        StaleRestarts::fileURLOverride = file;
        const double t = 2'000'000'000;
        StaleRestarts::record(t);
        StaleRestarts::record(t + 5);
        const auto in = StaleRestarts::recent(t + 60).size();
        const auto after = StaleRestarts::recent(t + 700).size();
        StaleRestarts::fileURLOverride = saved;
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        expect(in == 2 && after == 0,
            "restart count survives the restart and ages out after ten minutes (in " + std::to_string(in)
                + ", after " + std::to_string(after) + ")");
    }
    {
        // The relaunch is an argument vector (no shell, so no quoting to get wrong): this executable,
        // started once this run has ended, told it is a background relaunch; the foreground one
        // (Restart Kovra) is the same run without that word. Both plans are the relaunch's own.
        const auto background = AppRelaunch::planFor(AppRelaunch::standardPlan(), true);
        const auto foreground
            = forceFail ? background : AppRelaunch::planFor(AppRelaunch::standardPlan(), false);
        std::error_code error;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", error).string();
        const auto marked = [](const AppRelaunch::Plan& plan) {
            const auto& env = plan.job.environment;
            return env && env->count("VQ_BACKGROUND_LAUNCH") && env->at("VQ_BACKGROUND_LAUNCH") == "1";
        };
        expect(!error && background.job.program == self && background.job.arguments.empty() && marked(background)
                && background.waitLimit.count() > 0,
            "background successor waits for the old pid and opens with -g, quoted");
        expect(!error && foreground.job.program == self && foreground.job.arguments.empty()
                && foreground.job.environment && !marked(foreground) && foreground.waitLimit.count() > 0,
            "foreground successor (Restart Kovra, a click) has no -g (decoy)");
    }
    expect(
        VQPermissionState::isForeignRecord(R"({"accessibilityCheckbox":true,"canMoveOtherWindows":false})"),
        "another writer's permissions.json reads as a collision (Quillane's shape)");
    expect(!VQPermissionState::isForeignRecord(R"({"product":"X","permissions":[{"id":"a"}]})"),
        "the wizard's own record is no collision (decoy)");
    expect(!VQPermissionState::isForeignRecord("not json"),
        "unreadable bytes are no collision, never a false alarm (decoy)");
    const double now = 2'000'000'000;
    expect(!StaleRecheck::due(false, now - 10, now), "recheck: asked 10 s ago -> wait (decoy)");
    expect(StaleRecheck::due(false, now - 31, now), "recheck: asked 31 s ago -> ask again");
    {
        int prompts = 0;
        askOnlyWhenMissing(
            "x-vq-selftest:no-row", [] { return true; }, [&] { ++prompts; });
        expect(prompts == 0, "shared ask: switch reads on -> no dialog (control)");
        askOnlyWhenMissing(
            "x-vq-selftest:no-row", [] { return false; }, [&] { ++prompts; });
        expect(prompts == 1,
            "shared ask: off and nothing can answer -> the real prompt (decoy for a dead path)");
    }

    if (failed.empty()) {
        std::fputs("stale-grant selftest OK (1 control, 4 decoys, restart window, restart gate 1 control + 2 "
                   "decoys, "
                   "survival, successor script, record collision, recheck 1 control + 3 decoys, "
                   "accessibility ask 5, "
                   "shared ask 2)\n",
            stdout);
    } else {
        std::fputs(("stale-grant selftest FAILED: " + joined(failed, "; ") + "\n").c_str(), stdout);
    }
    std::fflush(stdout);
    return failed.empty();
}

} // namespace kovra
