#include "parlane/track/capturers/macos_screen_capture_source.h"

#include "parlane/support/parlane_error.h"
#include "parlane/support/task_helpers.h"
#include "parlane/track/capturers/screen_capture_source_policy.h"

#include <mutex>

namespace parlane {

using kovra::platform::RunningApplicationInfo;
using kovra::platform::ScreenCapture;

std::optional<MacOSScreenShareSourceType> macOSScreenShareSourceTypeFromRaw(int raw)
{
    if (raw < 0 || raw > 2)
        return std::nullopt;
    return MacOSScreenShareSourceType(raw);
}

MacOSRunningApplication::MacOSRunningApplication(int32_t processID, std::string bundleIdentifier,
    std::string applicationName, std::optional<RunningApplicationInfo> nativeType)
    : processID(processID)
    , bundleIdentifier(std::move(bundleIdentifier))
    , applicationName(std::move(applicationName))
    , nativeType(std::move(nativeType))
{
}

std::shared_ptr<MacOSRunningApplication> MacOSRunningApplication::from(
    const std::optional<RunningApplicationInfo>& application)
{
    if (!application)
        return nullptr;
    return std::shared_ptr<MacOSRunningApplication>(new MacOSRunningApplication(
        application->processId, application->bundleIdentifier, application->applicationName, application));
}

std::shared_ptr<MacOSRunningApplication> MacOSRunningApplication::from(
    std::optional<int32_t> processID, ScreenCapture& facility)
{
    if (!processID)
        return nullptr;
    const auto running = facility.runningApplication(*processID);
    if (!running)
        return nullptr;
    return std::shared_ptr<MacOSRunningApplication>(new MacOSRunningApplication(
        *processID, running->bundleIdentifier, running->applicationName, std::nullopt));
}

MacOSDisplay::MacOSDisplay(const kovra::platform::DisplayInfo& display,
    kovra::platform::ShareableContentPtr content, std::shared_ptr<ScreenCapture> facility)
    : displayID(display.displayId)
    , width(display.width)
    , height(display.height)
    , frame(display.frame)
    , nativeType(MacOSDisplayNative { std::move(facility), display })
    , scContent(std::move(content))
{
}

namespace {
std::pair<int64_t, int64_t> pixelSize(uint32_t displayID, ScreenCapture& facility)
{
    return facility.displayPixelSize(displayID).value_or(std::pair<int64_t, int64_t> { 0, 0 });
}
} // namespace

MacOSDisplay::MacOSDisplay(uint32_t displayID, ScreenCapture& facility)
    : displayID(displayID)
    , width(pixelSize(displayID, facility).first)
    , height(pixelSize(displayID, facility).second)
    , frame { 0, 0, double(width), double(height) }
{
}

MacOSWindow::MacOSWindow(uint32_t windowID, CaptureRect frame, std::optional<std::string> title,
    int64_t windowLayer, std::shared_ptr<MacOSRunningApplication> owningApplication, bool isOnScreen,
    std::optional<MacOSWindowNative> nativeType, std::optional<std::string> currentApplicationIdentifier)
    : windowID(windowID)
    , frame(frame)
    , title(std::move(title))
    , windowLayer(windowLayer)
    , owningApplication(std::move(owningApplication))
    , isOnScreen(isOnScreen)
    , nativeType(std::move(nativeType))
    , currentApplicationIdentifier_(std::move(currentApplicationIdentifier))
{
}

MacOSWindow::MacOSWindow(const kovra::platform::WindowInfo& window, std::shared_ptr<ScreenCapture> facility)
    : windowID(window.windowId)
    , frame(window.frame)
    , title(window.title)
    , windowLayer(window.windowLayer)
    , owningApplication(MacOSRunningApplication::from(window.owningApplication))
    , isOnScreen(window.isOnScreen)
    , nativeType(MacOSWindowNative { facility, window })
    , currentApplicationIdentifier_(facility ? facility->currentApplicationIdentifier() : std::nullopt)
{
}

std::shared_ptr<MacOSWindow> MacOSWindow::from(uint32_t windowID, ScreenCapture& facility)
{
    const auto description = facility.windowDescription(windowID);
    if (!description)
        return nullptr;
    // A description without an owning process gives no owner; the frame of an invalid rectangle is zero.
    CaptureRect frame = description->frame;
    if (!(frame.width >= 0) || !(frame.height >= 0))
        frame = {};
    std::optional<int32_t> owner;
    if (description->owningApplication)
        owner = description->owningApplication->processId;
    return std::shared_ptr<MacOSWindow>(new MacOSWindow(windowID, frame, description->title,
        description->windowLayer, MacOSRunningApplication::from(owner, facility), description->isOnScreen,
        std::nullopt, facility.currentApplicationIdentifier()));
}

bool MacOSWindow::isCurrentApplication() const
{
    std::optional<std::string> owner;
    if (owningApplication)
        owner = owningApplication->bundleIdentifier;
    return isCurrentApplicationWindow(owner, currentApplicationIdentifier_);
}

namespace {
std::mutex sharedMutex;
std::shared_ptr<ScreenCapture> sharedFacility;

std::shared_ptr<ScreenCapture> resolve(std::shared_ptr<ScreenCapture> facility)
{
    return facility ? facility : MacOSScreenCaptureListing::sharedScreenCapture();
}
} // namespace

std::shared_ptr<ScreenCapture> MacOSScreenCaptureListing::sharedScreenCapture()
{
    std::lock_guard lock(sharedMutex);
    if (!sharedFacility)
        sharedFacility = kovra::platform::makeScreenCapture();
    return sharedFacility;
}

void MacOSScreenCaptureListing::setSharedScreenCapture(std::shared_ptr<ScreenCapture> facility)
{
    std::lock_guard lock(sharedMutex);
    sharedFacility = std::move(facility);
}

QCoro::Task<MacOSScreenCaptureListing::SourceList> MacOSScreenCaptureListing::sources(
    MacOSScreenShareSourceType type, bool includeCurrentApplication, std::shared_ptr<ScreenCapture> facility)
{
    facility = resolve(std::move(facility));
    // Desktop windows not excluded, on-screen windows only.
    const kovra::platform::ShareableContentPtr content = facility->shareableContent(false, true);
    SourceList displays;
    for (const auto& display : content->displays)
        displays.push_back(std::make_shared<MacOSDisplay>(display, content, facility));
    SourceList windows;
    for (const auto& window : shareableWindows(
             content->windows, includeCurrentApplication, facility->currentApplicationIdentifier()))
        windows.push_back(std::make_shared<MacOSWindow>(window, facility));
    switch (type) {
    case MacOSScreenShareSourceType::display:
        co_return displays;
    case MacOSScreenShareSourceType::window:
        co_return windows;
    case MacOSScreenShareSourceType::any:
        break;
    }
    displays.insert(displays.end(), windows.begin(), windows.end());
    co_return displays;
}

QCoro::Task<std::shared_ptr<MacOSDisplay>> MacOSScreenCaptureListing::mainDisplaySource(
    std::shared_ptr<ScreenCapture> facility)
{
    facility = resolve(std::move(facility));
    auto listing = sources(MacOSScreenShareSourceType::display, false, facility);
    const SourceList listed = co_await listing;
    const uint32_t mainID = facility->mainDisplayId();
    for (const auto& source : listed)
        if (auto display = std::dynamic_pointer_cast<MacOSDisplay>(source);
            display && display->displayID == mainID)
            co_return display;
    throw ParlaneError(ParlaneErrorType::invalidState, "Main display source not found");
}

QCoro::Task<std::vector<std::shared_ptr<MacOSDisplay>>> MacOSScreenCaptureListing::displaySources(
    std::shared_ptr<ScreenCapture> facility)
{
    auto listing = sources(MacOSScreenShareSourceType::display, false, std::move(facility));
    const SourceList listed = co_await listing;
    std::vector<std::shared_ptr<MacOSDisplay>> displays;
    for (const auto& source : listed)
        if (auto display = std::dynamic_pointer_cast<MacOSDisplay>(source))
            displays.push_back(display);
    co_return displays;
}

QCoro::Task<std::vector<std::shared_ptr<MacOSWindow>>> MacOSScreenCaptureListing::windowSources(
    std::shared_ptr<ScreenCapture> facility)
{
    auto listing = sources(MacOSScreenShareSourceType::window, false, std::move(facility));
    const SourceList listed = co_await listing;
    std::vector<std::shared_ptr<MacOSWindow>> windows;
    for (const auto& source : listed)
        if (auto window = std::dynamic_pointer_cast<MacOSWindow>(source))
            windows.push_back(window);
    co_return windows;
}

void MacOSScreenCaptureListing::sourcesWith(MacOSScreenShareSourceType type, bool includeCurrentApplication,
    std::function<void(SourceList, std::exception_ptr)> completion, std::shared_ptr<ScreenCapture> facility)
{
    spawn([=](CancelToken) -> QCoro::Task<void> {
        SourceList result;
        std::exception_ptr error;
        try {
            auto listing = sources(type, includeCurrentApplication, facility);
            result = co_await listing;
        } catch (...) {
            error = std::current_exception();
        }
        if (completion)
            completion(std::move(result), error);
    });
}

void MacOSScreenCaptureListing::mainDisplaySourceWith(
    std::function<void(std::shared_ptr<MacOSDisplay>, std::exception_ptr)> completion,
    std::shared_ptr<ScreenCapture> facility)
{
    spawn([=](CancelToken) -> QCoro::Task<void> {
        std::shared_ptr<MacOSDisplay> result;
        std::exception_ptr error;
        try {
            auto lookup = mainDisplaySource(facility);
            result = co_await lookup;
        } catch (...) {
            error = std::current_exception();
        }
        if (completion)
            completion(std::move(result), error);
    });
}

} // namespace parlane
