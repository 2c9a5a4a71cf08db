#include "platform/x11/x11_screen_capture.h"

#include "platform/x11/x11_capture_stream.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/xcb_connection.h"

#include <algorithm>
#include <set>

namespace kovra::platform {

using namespace x11;

std::unique_ptr<X11ScreenCapture> X11ScreenCapture::open(const std::string& displayName)
{
    auto connection = XcbConnection::open(displayName);
    if (!connection) {
        return nullptr;
    }
    return std::unique_ptr<X11ScreenCapture>(new X11ScreenCapture(displayName, std::move(connection)));
}

X11ScreenCapture::X11ScreenCapture(std::string displayName, std::unique_ptr<XcbConnection> connection)
    : displayName_(std::move(displayName))
    , connection_(std::move(connection))
{
    // Application audio is what the machine plays: the default output's monitor.
    setSystemAudioMaker([](const SystemAudioCaptureOptions& options) {
        return makeSystemAudioCapture(SystemAudioBackend::pulse, options);
    });
}

X11ScreenCapture::~X11ScreenCapture() = default;

XcbConnection& X11ScreenCapture::connection()
{
    if (!connection_ || connection_->hasError()) {
        connection_ = XcbConnection::open(displayName_);
        if (!connection_) {
            throw CaptureError(CaptureError::Kind::needsRestart, "the X display connection was lost");
        }
    }
    return *connection_;
}

ShareableContentPtr X11ScreenCapture::shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly)
{
    std::lock_guard lock(mutex_);
    XcbConnection& conn = connection();
    auto content = std::make_shared<ShareableContent>();
    content->displays = listDisplays(conn);
    std::set<int32_t> seenProcesses;
    std::set<std::string> seenClasses;
    for (TopLevelWindow& w : listTopLevelWindows(conn, !onScreenWindowsOnly)) {
        if (excludeDesktopWindows && w.isDesktop) {
            continue;
        }
        if (const auto& app = w.info.owningApplication) {
            const bool isNew = app->processId > 0 ? seenProcesses.insert(app->processId).second
                                                  : seenClasses.insert(app->bundleIdentifier).second;
            if (isNew) {
                content->applications.push_back(*app);
            }
        }
        content->windows.push_back(std::move(w.info));
    }
    if (conn.hasError()) {
        throw CaptureError(CaptureError::Kind::needsRestart, "the X display connection was lost");
    }
    return content;
}

uint32_t X11ScreenCapture::mainDisplayId()
{
    std::lock_guard lock(mutex_);
    try {
        return x11::mainDisplayId(connection());
    } catch (const CaptureError&) {
        return 0;
    }
}

std::optional<std::pair<int64_t, int64_t>> X11ScreenCapture::displayPixelSize(uint32_t displayId)
{
    std::lock_guard lock(mutex_);
    try {
        for (const DisplayInfo& d : listDisplays(connection())) {
            if (d.displayId == displayId) {
                return std::make_pair(d.width, d.height);
            }
        }
    } catch (const CaptureError&) {
    }
    return std::nullopt;
}

std::optional<WindowInfo> X11ScreenCapture::windowDescription(uint32_t windowId)
{
    std::lock_guard lock(mutex_);
    try {
        if (auto w = describeWindow(connection(), windowId)) {
            return w->info;
        }
    } catch (const CaptureError&) {
    }
    return std::nullopt;
}

std::optional<RunningApplicationInfo> X11ScreenCapture::runningApplication(int32_t processId)
{
    return applicationForProcess(processId);
}

std::optional<std::string> X11ScreenCapture::currentApplicationIdentifier()
{
    return currentProcessIdentifier();
}

std::unique_ptr<ScreenCaptureStream> X11ScreenCapture::createStream(const ContentFilter& filter,
    const StreamConfiguration& configuration, ScreenCaptureStream::StopHandler onStop)
{
    validateStreamConfiguration(configuration);
    return std::make_unique<X11CaptureStream>(
        displayName_, filter, configuration, std::move(onStop), systemAudioMaker());
}

} // namespace kovra::platform
