#include "app/host/permission_probes.h"

#include "app/host/permission_model.h"
#include "platform/session_facts.h"

#include <mutex>
#include <unistd.h>

namespace kovra {

const std::string VQPermissionProbes::Pane::accessibility
    = "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
const std::string VQPermissionProbes::Pane::screenRecording
    = "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
const std::string VQPermissionProbes::Pane::inputMonitoring
    = "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent";
const std::string VQPermissionProbes::Pane::fullDisk
    = "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
const std::string VQPermissionProbes::Pane::microphone
    = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
const std::string VQPermissionProbes::Pane::camera
    = "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera";
const std::string VQPermissionProbes::Pane::automation
    = "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation";
const std::string VQPermissionProbes::Pane::loginItems
    = "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";

namespace {

struct Backends {
    std::mutex lock;
    std::shared_ptr<platform::Permissions> facility;
    std::shared_ptr<platform::Workspace> desktop;
    bool desktopTried = false;
    std::shared_ptr<platform::SimWorkspace> systemSettings;
    std::function<std::optional<double>()> loginTime;
};

Backends& backends()
{
    static Backends b;
    return b;
}

} // namespace

std::shared_ptr<platform::Permissions> VQPermissionProbes::facility()
{
    auto& b = backends();
    std::lock_guard lock(b.lock);
    if (!b.facility)
        b.facility = platform::systemPermissions();
    return b.facility;
}

void VQPermissionProbes::setFacility(std::shared_ptr<platform::Permissions> permissions)
{
    auto& b = backends();
    std::lock_guard lock(b.lock);
    b.facility = std::move(permissions);
}

std::shared_ptr<platform::Workspace> VQPermissionProbes::desktop()
{
    auto& b = backends();
    std::lock_guard lock(b.lock);
    if (!b.desktop && !b.desktopTried) {
        b.desktopTried = true;
        b.desktop = platform::makeWorkspace(platform::WorkspaceBackend::x11);
    }
    return b.desktop;
}

void VQPermissionProbes::setDesktop(std::shared_ptr<platform::Workspace> workspace)
{
    auto& b = backends();
    std::lock_guard lock(b.lock);
    b.desktop = std::move(workspace);
    b.desktopTried = true;
}

std::shared_ptr<platform::SimWorkspace> VQPermissionProbes::systemSettings()
{
    auto& b = backends();
    std::lock_guard lock(b.lock);
    if (!b.systemSettings)
        b.systemSettings = std::make_shared<platform::SimWorkspace>();
    return b.systemSettings;
}

void VQPermissionProbes::setSystemSettings(std::shared_ptr<platform::SimWorkspace> workspace)
{
    auto& b = backends();
    std::lock_guard lock(b.lock);
    b.systemSettings = std::move(workspace);
}

bool VQPermissionProbes::screenRecording()
{
    return facility()->screenCapturePreflight();
}

bool VQPermissionProbes::accessibility()
{
    return facility()->accessibilityTrusted();
}

bool VQPermissionProbes::canReadOtherWindows()
{
    if (!accessibility())
        return false;
    const auto workspace = desktop();
    if (!workspace)
        return false;
    const int self = static_cast<int>(::getpid());
    for (const auto& window : workspace->onScreenWindows())
        if (window.windowLayer == 0 && window.owningApplication && window.owningApplication->processId > 0
            && window.owningApplication->processId != self)
            return true;
    return false;
}

bool VQPermissionProbes::canCreateListenOnlyEventTap()
{
    // Any X client may listen; only a simulated denial says no.
    return !listenEventDenied();
}

bool VQPermissionProbes::listenEventDenied()
{
    return facility()->listenEventAccess() == platform::ListenAccess::denied;
}

std::string VQPermissionProbes::paneFor(const std::string& url, bool listenDenied, bool accessibilityOn)
{
    return url == Pane::accessibility && listenDenied && accessibilityOn ? Pane::inputMonitoring : url;
}

std::string VQPermissionProbes::accessibilityPaneName()
{
    return "Accessibility";
}

std::string VQPermission::paneTitle() const
{
    if (settingsURL == VQPermissionProbes::Pane::accessibility) {
        if (VQPermissionProbes::listenEventDenied() && VQPermissionProbes::accessibility())
            return "Input Monitoring";
        return VQPermissionProbes::accessibilityPaneName();
    }
    return title;
}

double VQPermissionProbes::screenCaptureSettleRemaining(double uptime, std::optional<double> sinceLogin)
{
    const double since = std::min(uptime, sinceLogin.value_or(uptime));
    const double remaining = screenCaptureSettleSeconds - since;
    return remaining < 0 ? 0 : remaining;
}

bool VQPermissionProbes::screenCaptureSettled(double uptime, std::optional<double> sinceLogin)
{
    return screenCaptureSettleRemaining(uptime, sinceLogin) == 0;
}

std::optional<double> VQPermissionProbes::secondsSinceLogin(double now)
{
    std::function<std::optional<double>()> source;
    {
        auto& b = backends();
        std::lock_guard lock(b.lock);
        source = b.loginTime;
    }
    std::optional<double> login;
    if (source)
        login = source();
    else if (const auto seconds = platform::readSessionLoginTime())
        login = static_cast<double>(*seconds);
    if (!login)
        return std::nullopt;
    const double since = now - *login;
    return since < 0 ? 0 : since;
}

void VQPermissionProbes::setLoginTime(std::function<std::optional<double>()> source)
{
    auto& b = backends();
    std::lock_guard lock(b.lock);
    b.loginTime = std::move(source);
}

} // namespace kovra
