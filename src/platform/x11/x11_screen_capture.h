#pragma once
// Screen capture on an X11 display: RandR monitors, top-level windows and capture streams over
// MIT-SHM images driven by Damage.

#include "platform/screen_capture.h"

#include <memory>
#include <mutex>
#include <string>

namespace kovra::platform {

namespace x11 {
class XcbConnection;
}

class X11ScreenCapture : public ScreenCapture {
public:
    // nullptr when the display does not open (`displayName` empty means $DISPLAY).
    static std::unique_ptr<X11ScreenCapture> open(const std::string& displayName);
    ~X11ScreenCapture() override;

    std::string backendName() const override { return "x11"; }
    ShareableContentPtr shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly) override;
    uint32_t mainDisplayId() override;
    std::optional<std::pair<int64_t, int64_t>> displayPixelSize(uint32_t displayId) override;
    std::optional<WindowInfo> windowDescription(uint32_t windowId) override;
    std::optional<RunningApplicationInfo> runningApplication(int32_t processId) override;
    std::optional<std::string> currentApplicationIdentifier() override;
    std::unique_ptr<ScreenCaptureStream> createStream(const ContentFilter& filter,
        const StreamConfiguration& configuration, ScreenCaptureStream::StopHandler onStop) override;

private:
    X11ScreenCapture(std::string displayName, std::unique_ptr<x11::XcbConnection> connection);
    x11::XcbConnection& connection(); // reopens a connection that died; throws needsRestart

    std::string displayName_;
    std::mutex mutex_; // one request at a time on the listing connection
    std::unique_ptr<x11::XcbConnection> connection_;
};

} // namespace kovra::platform
