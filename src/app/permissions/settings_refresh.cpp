#include "app/permissions/settings_refresh.h"

#include "app/host/permission_probes.h"
#include "app/host/plug_in/plug_in_screen.h"
#include "app/permissions/kit_helpers.h"
#include "app/permissions/permission_wizard.h"
#include "platform/system_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace kovra {

namespace {

const char* kEpochKey = "VQSystemSettingsRefresh.identityEpoch.";

// The simulated System Settings: its running copies are the sim workspace's, and ending one takes
// it off that list (no real process is ever signalled for it).
VQSystemSettingsRefresh::Processes simulatedProcesses()
{
    VQSystemSettingsRefresh::Processes p;
    p.running = [](const std::string& bundleID) {
        std::vector<VQSystemSettingsRefresh::RunningApp> apps;
        for (const auto& app : VQPermissionProbes::systemSettings()->runningApplications())
            if (app.bundleId == bundleID)
                apps.push_back({ app.processId, std::nullopt });
        return apps;
    };
    const auto end = [](int pid) {
        auto settings = VQPermissionProbes::systemSettings();
        auto apps = settings->runningApplications();
        std::erase_if(apps, [pid](const platform::WorkspaceApp& a) { return a.processId == pid; });
        settings->setRunning(std::move(apps));
    };
    p.terminate = end;
    p.forceTerminate = end;
    p.reportedTerminated = [](int pid) {
        const auto apps = VQPermissionProbes::systemSettings()->runningApplications();
        return std::none_of(apps.begin(), apps.end(), [pid](const auto& a) { return a.processId == pid; });
    };
    return p;
}

bool gone(const VQSystemSettingsRefresh::Processes& p, int pid)
{
    if (p.reportedTerminated && p.reportedTerminated(pid))
        return true;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

bool waitAll(const VQSystemSettingsRefresh::Processes& p, const std::vector<int>& pids, double grace)
{
    const auto all
        = [&] { return std::all_of(pids.begin(), pids.end(), [&](int pid) { return gone(p, pid); }); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace);
    while (std::chrono::steady_clock::now() < deadline) {
        if (all())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return all();
}

std::filesystem::path standardized(const std::filesystem::path& path)
{
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}

// The program an Exec line starts, found the way a launcher finds it.
std::optional<std::filesystem::path> execProgram(const platform::DesktopEntry& entry)
{
    const auto argv = platform::execArgv(entry.exec, entry);
    if (!argv || argv->empty())
        return std::nullopt;
    std::filesystem::path program = argv->front();
    if (program.is_absolute())
        return program;
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const auto end = std::min(folders.find(':', start), folders.size());
        const std::filesystem::path candidate
            = std::filesystem::path(folders.substr(start, end - start)) / program;
        std::error_code error;
        if (std::filesystem::exists(candidate, error))
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace

const char* VQSystemSettingsRefresh::rawValue(QuitResult result)
{
    switch (result) {
    case QuitResult::notRunning:
        return "notRunning";
    case QuitResult::quit:
        return "quit";
    case QuitResult::forced:
        return "forced";
    case QuitResult::failed:
        break;
    }
    return "failed";
}

VQSystemSettingsRefresh::Processes& VQSystemSettingsRefresh::processes()
{
    static Processes p = simulatedProcesses();
    return p;
}

void VQSystemSettingsRefresh::resetProcesses()
{
    processes() = simulatedProcesses();
}

void VQSystemSettingsRefresh::recordIdentityChange(const std::string& slug, double at)
{
    if (const auto recorded = epoch(slug); recorded && *recorded >= at)
        return;
    vqStore().setDouble(kEpochKey + slug, at);
}

std::optional<double> VQSystemSettingsRefresh::epoch(const std::string& slug)
{
    const double value = vqStore().doubleValue(kEpochKey + slug);
    return value > 0 ? std::optional(value) : std::nullopt;
}

bool VQSystemSettingsRefresh::shouldQuit(bool legacyDeclared, std::optional<double> epoch,
    bool settingsRunning, std::optional<double> settingsLaunchedAt)
{
    if (!legacyDeclared || !epoch || !settingsRunning)
        return false;
    if (!settingsLaunchedAt)
        return true;
    return *settingsLaunchedAt < *epoch;
}

bool VQSystemSettingsRefresh::wouldQuitNow(const VQWizardProduct& product)
{
    const auto apps = processes().running(bundleID);
    std::optional<double> earliest;
    for (const auto& app : apps) {
        const double at = app.launchedAt.value_or(-1e300);
        if (!earliest || at < *earliest)
            earliest = at;
    }
    return shouldQuit(!product.legacyBundleIdentifiers.empty(), epoch(product.slug), !apps.empty(), earliest);
}

VQSystemSettingsRefresh::QuitResult VQSystemSettingsRefresh::quit(
    const std::string& id, std::optional<double> launchedBefore, double grace)
{
    const auto p = processes();
    std::vector<int> targets;
    for (const auto& app : p.running(id))
        if (!launchedBefore || app.launchedAt.value_or(-1e300) < *launchedBefore)
            targets.push_back(app.processId);
    if (targets.empty())
        return QuitResult::notRunning;
    for (const int pid : targets)
        p.terminate(pid);
    if (waitAll(p, targets, grace))
        return QuitResult::quit;
    for (const int pid : targets)
        if (!gone(p, pid))
            p.forceTerminate(pid);
    return waitAll(p, targets, grace) ? QuitResult::forced : QuitResult::failed;
}

void VQSystemSettingsRefresh::open(
    const std::string& url, const VQWizardProduct& product, std::function<void()> then)
{
    const auto recorded = epoch(product.slug);
    if (wouldQuitNow(product) && recorded) {
        const double cutoff = *recorded;
        VQPermissionWizard::world().background([url, cutoff, then] {
            const auto result = quit(bundleID, cutoff, 2.5);
            VQPermissionWizard::world().onMain([url, result, then] {
                VQPermissionWizard::decision(
                    std::string("wizard: System Settings started before this app's identity "
                                "changed; quit it in the background before opening the pane: ")
                    + rawValue(result));
                if (result == QuitResult::quit || result == QuitResult::forced)
                    restartedAt = VQPermissionWizard::world().now();
                VQPermissionProbes::systemSettings()->open(url);
                if (then)
                    then();
            });
        });
        return;
    }
    VQPermissionProbes::systemSettings()->open(url);
    if (then)
        then();
}

// ---- bundle twins

std::vector<std::string> VQBundleTwins::listedNames(const std::filesystem::path& location)
{
    std::vector<std::string> candidates;
    if (location.extension() == ".desktop") {
        std::ifstream file(location);
        const std::string text((std::istreambuf_iterator<char>(file)), {});
        if (const auto entry = platform::parseDesktopEntry(text, location.stem().string(), location))
            candidates.push_back(entry->name);
    }
    candidates.push_back(location.stem().string());
    std::vector<std::string> names;
    for (const auto& name : candidates) {
        if (name.empty())
            continue;
        const bool repeat = std::any_of(names.begin(), names.end(),
            [&](const std::string& kept) { return kit::lowered(kept) == kit::lowered(name); });
        if (!repeat)
            names.push_back(name);
    }
    return names;
}

std::vector<std::string> VQBundleTwins::scan(
    const std::optional<std::string>& bundleID, const std::filesystem::path& selfLocation)
{
    if (!bundleID)
        return {};
    const auto self = standardized(selfLocation);
    const auto workspace = VQPermissionProbes::desktop();
    if (!workspace)
        return {};
    // The app's own entry is installed as kovra-desktop.desktop as well as under its identifier.
    const bool ours = *bundleID == PlugInAndGo::kovraBundleIDs[0];
    std::vector<std::string> names;
    for (const auto& entry : workspace->installedApplications()) {
        if (entry.desktopId != *bundleID && !(ours && entry.desktopId == "kovra-desktop"))
            continue;
        const auto program = execProgram(entry);
        if (!program)
            continue;
        std::error_code error;
        if (!std::filesystem::exists(*program, error) || standardized(*program) == self)
            continue;
        for (const auto& name : listedNames(entry.file))
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
    }
    return names;
}

const std::vector<std::string>& VQBundleTwins::all()
{
    static const std::vector<std::string> found
        = scan(AppIdentity::current().bundleID, AppIdentity::current().bundlePath);
    return found;
}

std::vector<std::string> VQBundleTwins::names(const std::string& differingFrom)
{
    const auto& identity = AppIdentity::current();
    std::vector<std::string> candidates;
    if (identity.displayName)
        candidates.push_back(*identity.displayName);
    for (const auto& name : listedNames(identity.bundlePath))
        candidates.push_back(name);
    for (const auto& name : all())
        candidates.push_back(name);
    std::vector<std::string> kept;
    std::vector<std::string> seen;
    for (const auto& name : candidates) {
        const auto lower = kit::lowered(name);
        if (lower == kit::lowered(differingFrom) || std::find(seen.begin(), seen.end(), lower) != seen.end())
            continue;
        seen.push_back(lower);
        kept.push_back(name);
    }
    return kept;
}

} // namespace kovra
