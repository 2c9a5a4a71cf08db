#pragma once
// Simulated screen capture: a scripted desktop of displays and windows whose pictures tests paint,
// with streams that deliver those pictures on their own threads like the real backend, and
// controls to inject samples and failures. Application audio comes from the system-audio maker
// when one is set (none by default).

#include "platform/screen_capture.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

struct SimDesktop; // shared by the facility and its streams (in the .cpp)

class SimScreenCapture : public ScreenCapture {
public:
    // One 1920 × 1080 display (identifier 1, "sim-display"), no windows.
    SimScreenCapture();
    ~SimScreenCapture() override;

    std::string backendName() const override { return "sim"; }
    ShareableContentPtr shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly) override;
    uint32_t mainDisplayId() override;
    std::optional<std::pair<int64_t, int64_t>> displayPixelSize(uint32_t displayId) override;
    std::optional<WindowInfo> windowDescription(uint32_t windowId) override;
    std::optional<RunningApplicationInfo> runningApplication(int32_t processId) override;
    std::optional<std::string> currentApplicationIdentifier() override;
    std::unique_ptr<ScreenCaptureStream> createStream(const ContentFilter& filter,
        const StreamConfiguration& configuration, ScreenCaptureStream::StopHandler onStop) override;

    // --- test controls ---
    // Replaces the displays (pictures start dark grey) and picks the main one.
    void setDisplays(std::vector<DisplayInfo> displays, uint32_t mainDisplayId);
    // Replaces the windows (front to back; their pictures start in a colour of their identifier).
    // Streams of windows no longer listed stop with `sourceGone`.
    void setWindows(std::vector<WindowInfo> windows);
    // Applications known by process identifier (besides the owners of windows).
    void setRunningApplications(std::vector<RunningApplicationInfo> applications);
    void setCurrentApplicationIdentifier(std::optional<std::string> identifier);
    // The next shareable-content requests fail with this error (until cleared with nullopt).
    void failShareableContent(std::optional<CaptureError> error);
    // The next stream start fails with this error.
    void failNextStart(CaptureError error);
    // Fills a rectangle of a display (display coordinates) or of a window with a BGRA colour
    // (0xAARRGGBB); streams of it see the change.
    void paintDisplay(uint32_t displayId, const CaptureRect& rect, uint32_t argb);
    void paintWindow(uint32_t windowId, const CaptureRect& rect, uint32_t argb);
    // Animated: every display picture changes at every frame interval (for runs without a display).
    void setAnimated(bool animated);
    // Gives a sample to every running stream, delivered on its thread.
    void injectSample(const CaptureSample& sample, StreamOutputType type);
    // Ends every running stream as if the system stopped it.
    void stopStreamsWithError(const CaptureError& error);

    int runningStreamCount() const;
    std::optional<StreamConfiguration> lastStartedConfiguration() const;
    std::optional<ContentFilter> lastStartedFilter() const;

private:
    std::shared_ptr<SimDesktop> desktop_;
};

} // namespace kovra::platform
