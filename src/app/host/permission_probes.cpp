#include "app/host/permission_probes.h"

#include "app/host/permission_model.h"

#include <mutex>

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
    return "Input control";
}

std::string VQPermissionProbes::inputReadingPaneName()
{
    return "Input reading";
}

std::string VQPermission::paneTitle() const
{
    if (settingsURL == VQPermissionProbes::Pane::accessibility) {
        if (VQPermissionProbes::listenEventDenied() && VQPermissionProbes::accessibility())
            return VQPermissionProbes::inputReadingPaneName();
        return VQPermissionProbes::accessibilityPaneName();
    }
    return title;
}

} // namespace kovra
