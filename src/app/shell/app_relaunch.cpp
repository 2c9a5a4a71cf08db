#include "app/shell/app_relaunch.h"

#include "app/shell/diag_log.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

namespace kovra::AppRelaunch {

namespace {

std::mutex relaunchLock;
std::optional<Plan>& configuredPlan()
{
    static std::optional<Plan> plan;
    return plan;
}
std::function<void()>& configuredQuit()
{
    static std::function<void()> quit;
    return quit;
}
std::function<void()>& beforeQuit()
{
    static std::function<void()> work;
    return work;
}
std::atomic<bool> programmaticQuit { false };

void defaultQuit()
{
    programmaticQuit = true;
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

} // namespace

Plan standardPlan()
{
    Plan plan;
    std::error_code error;
    plan.job.program = std::filesystem::read_symlink("/proc/self/exe", error).string();
    platform::Environment environment = platform::currentEnvironment();
    environment.insert_or_assign("VQ_BACKGROUND_LAUNCH", std::string("1"));
    plan.job.environment = std::move(environment);
    plan.job.standardError = platform::ChildOutput::discard;
    return plan;
}

Plan planFor(Plan plan, bool background)
{
    if (!background && plan.job.environment)
        plan.job.environment->erase("VQ_BACKGROUND_LAUNCH");
    return plan;
}

void setBeforeQuit(std::function<void()> work)
{
    std::lock_guard lock(relaunchLock);
    beforeQuit() = std::move(work);
}

void configure(Plan plan, std::function<void()> quit)
{
    std::lock_guard lock(relaunchLock);
    configuredPlan() = std::move(plan);
    configuredQuit() = std::move(quit);
}

namespace {

bool relaunchWith(const std::string& reason, bool background)
{
    Plan plan;
    std::function<void()> quit;
    {
        std::lock_guard lock(relaunchLock);
        plan = planFor(configuredPlan() ? *configuredPlan() : standardPlan(), background);
        // What the new run needs from this one (the open sessions) is saved right before the quit.
        quit = [before = beforeQuit(), quit = configuredQuit() ? configuredQuit() : defaultQuit] {
            if (before)
                before();
            quit();
        };
    }
    if (!platform::startAfterExit(plan.job, plan.waitLimit)) {
        DiagLog::shared().log("relaunch: could not start the relauncher for " + plan.job.program + " ("
            + reason + "); staying up");
        return false;
    }
    DiagLog::shared().log("relaunch: " + reason + " — the app starts again once this run has quit");
    if (auto* app = QCoreApplication::instance())
        QTimer::singleShot(plan.quitAfter, app, quit);
    else
        quit();
    return true;
}

} // namespace

bool relaunch(const std::string& reason)
{
    return relaunchWith(reason, true);
}

bool relaunchForeground(const std::string& reason)
{
    return relaunchWith(reason, false);
}

void markQuitProgrammatic()
{
    programmaticQuit = true;
}

bool quitWasProgrammatic()
{
    return programmaticQuit;
}

} // namespace kovra::AppRelaunch
