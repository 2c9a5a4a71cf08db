#include "app/permissions/permission_wizard.h"

#include "app/host/permission_probes.h"
#include "app/permissions/kit_helpers.h"
#include "app/permissions/legacy_repair.h"
#include "app/permissions/permission_lint.h"
#include "app/permissions/permission_state.h"
#include "app/permissions/settings_refresh.h"
#include "platform/system_log.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace kovra {

namespace {

const char* kSkipKey = "VQPermissionWizard.skipped.";

double systemNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double bootUptime()
{
    timespec t {};
    ::clock_gettime(CLOCK_BOOTTIME, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::vector<std::string> ownArguments()
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    std::string item;
    while (std::getline(file, item, '\0'))
        arguments.push_back(item);
    return arguments;
}

// When this run began: the process's start in its /proc record.
double processStart()
{
    static const double start = [] {
        std::ifstream stat("/proc/self/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            return systemNow();
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 22 && rest >> field; ++i)
            if (i == 22) {
                const double ticks = std::strtod(field.c_str(), nullptr) / double(::sysconf(_SC_CLK_TCK));
                return systemNow() - (bootUptime() - ticks);
            }
        return systemNow();
    }();
    return start;
}

VQPermissionWizard::World standardWorld()
{
    VQPermissionWizard::World w;
    w.now = systemNow;
    w.uptime = bootUptime;
    w.launchDate = processStart;
    w.schedule = [](double seconds, std::function<void()> work) {
        if (auto* app = QCoreApplication::instance())
            QTimer::singleShot(
                std::chrono::milliseconds(static_cast<long long>(seconds * 1000)), app, std::move(work));
    };
    w.background = [](std::function<void()> work) {
        QThreadPool::globalInstance()->start(platform::handedOver(std::move(work)));
    };
    w.onMain = [](std::function<void()> work) {
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, platform::handedOver(std::move(work)), Qt::QueuedConnection);
    };
    w.arguments = ownArguments;
    w.environment = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    w.appActive = [] {
        return qobject_cast<QGuiApplication*>(QCoreApplication::instance())
            && QGuiApplication::applicationState() == Qt::ApplicationActive;
    };
    return w;
}

std::vector<std::string> sortedItems(const std::set<std::string>& items)
{
    return { items.begin(), items.end() };
}

} // namespace

std::string joined(const std::vector<std::string>& items, const std::string& separator)
{
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? separator : "") + items[i];
    return out;
}

VQPermissionWizard::World& VQPermissionWizard::world()
{
    static World w = standardWorld();
    return w;
}

void VQPermissionWizard::resetWorld()
{
    world() = standardWorld();
}

bool VQPermissionWizard::isCLIQuestion()
{
    const auto arguments = world().arguments();
    return std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) {
        return a == "--permission-lint" || a == "--permission-check" || a == "--permission-windowshot"
            || a == "--permission-repair-legacy";
    });
}

void VQPermissionWizard::decision(const std::string& line)
{
    platform::SystemLog::write(platform::SystemLogLevel::info, "VQPermissionWizard: " + line);
    if (onDecision)
        onDecision(line);
}

// ---- skip records

std::set<std::string> VQPermissionWizard::skippedIDs()
{
    return kit::storedSet(kSkipKey + product.slug);
}

void VQPermissionWizard::markSkipped(const std::string& id)
{
    auto skipped = skippedIDs();
    skipped.insert(id);
    kit::storeSet(kSkipKey + product.slug, skipped);
    VQPermissionState::write(permissions, skipped);
}

void VQPermissionWizard::skipOutstanding(const GrantMap& granted)
{
    for (const auto& p : permissions) {
        const auto found = granted.find(p.id);
        const bool value = found != granted.end() ? found->second : (p.probe && p.probe());
        if (!value)
            markSkipped(p.id);
    }
}

// ---- driver

void VQPermissionWizard::configure(VQWizardProduct newProduct, VQWizardBrand newBrand,
    std::vector<VQPermission> newPermissions, bool writeState)
{
    product = std::move(newProduct);
    brand = std::move(newBrand);
    permissions = std::move(newPermissions);
    const auto findings = VQPermissionSpecLint::check(permissions);
    if (!findings.empty()) {
        std::string text = "PermissionWizard configuration findings:\n";
        for (std::size_t i = 0; i < findings.size(); ++i)
            text += "  " + findings[i].description() + (i + 1 < findings.size() ? "\n" : "");
        text += "\n";
        std::fputs(text.c_str(), stderr);
    }
    const auto bytes = readWholeFile(VQPermissionState::fileURL());
    priorGranted = bytes ? VQPermissionState::grantedIDs(*bytes, AppIdentity::current().bundleID)
                         : std::set<std::string> {};
    priorRecordWriter = VQPermissionState::recordWrittenByOtherIdentity();
    if (!writeState)
        return;
    if (priorRecordWriter && !isCLIQuestion())
        VQSystemSettingsRefresh::recordIdentityChange(product.slug, world().launchDate());
    if (!isCLIQuestion())
        VQPermissionState::write(permissions, skippedIDs());
}

bool VQPermissionWizard::isUserServiceManager(int pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> argv;
    std::string item;
    while (std::getline(file, item, '\0'))
        argv.push_back(item);
    if (argv.empty() || std::filesystem::path(argv[0]).filename() != "systemd")
        return false;
    return std::find(argv.begin(), argv.end(), "--user") != argv.end();
}

bool VQPermissionWizard::launchedAsApp(bool installedCopy, int parentPID, bool parentIsUserManager,
    const std::map<std::string, std::string>& environment)
{
    const auto any = environment.find("VQ_WIZARD_ANY_LAUNCH");
    if (any != environment.end() && any->second == "1")
        return true;
    return installedCopy && (parentPID == 1 || parentIsUserManager);
}

void VQPermissionWizard::presentIfNeeded(double settle)
{
    const auto& identity = AppIdentity::current();
    auto& w = world();
    std::map<std::string, std::string> environment;
    if (auto any = w.environment("VQ_WIZARD_ANY_LAUNCH"))
        environment["VQ_WIZARD_ANY_LAUNCH"] = *any;
    const bool installedCopy = w.installed && w.installed(identity.bundlePath);
    if (!launchedAsApp(
            installedCopy, identity.parentPID, isUserServiceManager(identity.parentPID), environment)) {
        decision("wizard: not opened: this copy was not started as an app (parent pid "
            + std::to_string(identity.parentPID) + ", " + identity.bundlePath.filename().string()
            + "), so its grants are those of whatever started it, not " + product.name + "'s");
        return;
    }
    w.schedule(settle, [] {
        const double start = world().now();
        decideAndPresent(start + settleWindow(world().uptime()), start);
    });
}

void VQPermissionWizard::decideAndPresent(std::optional<double> settleUntil, double settleStarted)
{
    const auto skipped = skippedIDs();
    std::vector<std::string> held;
    for (const auto& p : permissions)
        if (p.probe && p.probe())
            held.push_back(p.id);
    auto stillSkipped = skipped;
    for (const auto& id : held)
        stillSkipped.erase(id);
    if (stillSkipped != skipped) {
        std::set<std::string> cleared;
        for (const auto& id : skipped)
            if (!stillSkipped.count(id))
                cleared.insert(id);
        kit::storeSet(kSkipKey + product.slug, stillSkipped);
        decision("wizard: granted since it was skipped, so the skip is cleared: "
            + joined(sortedItems(cleared), ","));
    }
    std::vector<std::string> heldNow;
    for (const auto& p : permissions)
        if (p.probe && p.probe())
            heldNow.push_back(p.id);
    RestartSurvival::forgive(heldNow);
    std::vector<std::string> ids;
    for (const auto& p : permissions) {
        if (p.probe && p.probe())
            continue;
        if ((p.checkboxProbe && p.checkboxProbe()) || !stillSkipped.count(p.id))
            ids.push_back(p.id);
    }
    const double now = world().now();
    if (ids.empty()) {
        RestartSurvival::settle({}, now);
        decision("wizard: not needed (granted or skipped: " + joined(kit::configuredIDs(), ",") + ")");
        VQPermissionState::write(permissions, stillSkipped);
        return;
    }
    if (priorRecordWriter && settleUntil)
        decision("wizard: first launch as " + AppIdentity::current().bundleID.value_or("?")
            + " (the record was written by " + *priorRecordWriter + "); " + joined(ids, ",")
            + " not held by this id, asking now");
    if (settleUntil && now < *settleUntil && shouldSettleBeforePresenting(ids, priorGranted)) {
        decision("wizard: settling, " + joined(ids, ",") + " read false but were held last run");
        world().schedule(settleRecheckDelay(now - settleStarted),
            [settleUntil, settleStarted] { decideAndPresent(settleUntil, settleStarted); });
        return;
    }
    RestartSurvival::settle(ids, now);
    presentUnlessStale(ids);
}

void VQPermissionWizard::presentUnlessStale(const std::vector<std::string>& outstanding)
{
    std::string line = "wizard: presenting for " + joined(outstanding, ",");
    if (!armed()) {
        decision(line);
        present(world().appActive && world().appActive());
        return;
    }
    auto ask = freshProcessGrants;
    world().background([ask, outstanding, line] {
        auto answer = ask();
        world().onMain([answer, outstanding, line]() mutable {
            if (restartOrPresent(outstanding, answer, false))
                return;
            if (!answer)
                line += " (fresh check could not answer)";
            else if (std::all_of(outstanding.begin(), outstanding.end(), [&](const std::string& id) {
                         const auto found = answer->find(id);
                         return found != answer->end() && found->second;
                     }))
                line += " (a fresh process holds it, and a restart is ruled out or used up)";
            else
                line += " (a fresh process reads it off too)";
            decision(line);
            present(world().appActive && world().appActive());
        });
    });
}

void VQPermissionWizard::present(bool activate)
{
    if (!brand)
        return;
    VQLegacyIdentityRepair::runIfNeeded(product, permissions);
    if (world().showWindow) {
        world().showWindow(activate);
        windowStored = true;
    }
}

void VQPermissionWizard::close()
{
    if (world().windowOpen && world().windowOpen() && world().closeWindow)
        world().closeWindow();
    windowDidClose();
}

void VQPermissionWizard::windowDidClose()
{
    if (world().hideDragHelper)
        world().hideDragHelper();
    if (!windowStored)
        return;
    windowStored = false;
    VQPermissionState::write(permissions, skippedIDs());
}

double VQPermissionWizard::settleWindow(double uptime)
{
    return uptime < loginUptimeSeconds ? std::max(loginSettleSeconds, regrantSettleSeconds)
                                       : regrantSettleSeconds;
}

bool VQPermissionWizard::shouldSettleBeforePresenting(
    const std::vector<std::string>& outstandingIDs, const std::set<std::string>& previouslyGranted)
{
    return !outstandingIDs.empty()
        && std::all_of(outstandingIDs.begin(), outstandingIDs.end(),
            [&](const std::string& id) { return previouslyGranted.count(id) > 0; });
}

double VQPermissionWizard::settleRecheckDelay(double elapsed)
{
    return elapsed < 15 ? 0.5 : 5.0;
}

double VQPermissionWizard::windowHeight(std::optional<double> visibleHeight)
{
    const double fit = visibleHeight ? std::min(*visibleHeight - 24, contentHeight) : contentHeight;
    return std::max(560.0, fit);
}

// ---- prompts

std::optional<std::string> VQPermissionWizard::permissionID(const std::string& pane)
{
    for (const auto& p : permissions)
        if (p.settingsURL == pane)
            return p.id;
    return std::nullopt;
}

void VQPermissionWizard::askFresh(
    const std::string& pane, std::function<void(std::optional<bool>)> completion)
{
    const auto id = permissionID(pane);
    if (!freshProcessGrants || !id) {
        world().onMain([completion] { completion(std::nullopt); });
        return;
    }
    auto ask = freshProcessGrants;
    world().background([ask, id, completion] {
        const auto answer = ask();
        std::optional<bool> value;
        if (answer)
            if (const auto found = answer->find(*id); found != answer->end())
                value = found->second;
        world().onMain([completion, value] { completion(value); });
    });
}

void VQPermissionWizard::askOnlyWhenMissing(
    const std::string& pane, std::function<bool()> silent, std::function<void()> prompt)
{
    switch (askDecision(silent(), std::nullopt, armed() && permissionID(pane))) {
    case AccessibilityAsk::nothing:
    case AccessibilityAsk::restart:
        return;
    case AccessibilityAsk::prompt:
        prompt();
        return;
    case AccessibilityAsk::askFresh:
        break;
    }
    askFresh(pane, [pane, silent, prompt](std::optional<bool> fresh) {
        if (!fresh)
            return; // no answer from a fresh copy: nothing more is asked
        switch (askDecision(silent(), fresh, true)) {
        case AccessibilityAsk::prompt:
            prompt();
            return;
        case AccessibilityAsk::restart:
            if (!restartForUnseen(pane))
                openPane(pane);
            return;
        case AccessibilityAsk::nothing:
        case AccessibilityAsk::askFresh:
            return;
        }
    });
}

bool VQPermissionWizard::restartForUnseen(const std::string& pane)
{
    const auto id = permissionID(pane);
    if (!id)
        return false;
    decision("wizard: PERMISSION HELD BUT UNSEEN at Allow: a fresh copy holds " + *id
        + "; restarting instead of asking again");
    return restartOrPresent({ *id }, GrantMap { { *id, true } }, false);
}

VQPermissionWizard::AccessibilityAsk VQPermissionWizard::askDecision(
    bool silent, std::optional<bool> fresh, bool freshAvailable)
{
    if (silent)
        return AccessibilityAsk::nothing;
    if (!freshAvailable)
        return AccessibilityAsk::prompt;
    if (!fresh)
        return AccessibilityAsk::askFresh;
    return *fresh ? AccessibilityAsk::restart : AccessibilityAsk::prompt;
}

void VQPermissionWizard::openPane(const std::string& url)
{
    VQPermissionProbes::systemSettings()->open(url);
}

namespace {

// The system prompt for `grant`, with its decision line: Linux shows no such dialog, so only the
// simulated grants can answer it.
std::function<void()> systemPrompt(platform::PrivacyGrant grant, std::string name)
{
    return [grant, name = std::move(name)] {
        VQPermissionWizard::decision(std::string("prompt: ") + name
            + " reads off; asking the system for it (this desktop shows no dialog)");
        VQPermissionProbes::facility()->requestGrant(grant);
    };
}

} // namespace

void VQPermissionProbes::requestScreenRecordingPrompt()
{
    VQPermissionWizard::askOnlyWhenMissing(Pane::screenRecording, &screenRecording,
        systemPrompt(platform::PrivacyGrant::screenCapture, "Screen capture"));
}

void VQPermissionProbes::requestAccessibilityPrompt()
{
    VQPermissionWizard::askOnlyWhenMissing(Pane::accessibility, &accessibility,
        systemPrompt(platform::PrivacyGrant::accessibility, "Input control"));
}

void VQPermissionProbes::requestInputMonitoringPrompt()
{
    VQPermissionWizard::askOnlyWhenMissing(
        Pane::inputMonitoring,
        [] { return facility()->listenEventAccess() == platform::ListenAccess::granted; },
        systemPrompt(platform::PrivacyGrant::listenEvent, VQPermissionProbes::inputReadingPaneName()));
}

} // namespace kovra
