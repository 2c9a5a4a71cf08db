#pragma once
// Cameras through Video4Linux2: device nodes, their formats and frame intervals, and memory-mapped
// streaming converted to NV12 (YUYV, NV12, I420 and Motion-JPEG sources).

#include "platform/camera_capture.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kovra::platform {

class DeviceNodeWatcher;

// Lists the "video*" nodes of its folder and watches the folder for nodes that come and go.
class V4l2CameraCapture : public CameraCapture {
public:
    // `settle`: how long device-node events must stop before one change notice.
    explicit V4l2CameraCapture(std::string videoDirectory = "/dev",
        std::chrono::milliseconds settle = std::chrono::milliseconds(100));
    ~V4l2CameraCapture() override;
    std::string backendName() const override { return "v4l2"; }
    std::vector<CameraDevice> devices() override;
    std::vector<CameraFormat> supportedFormats(const CameraDevice& device) override;
    std::unique_ptr<CameraSession> createSession(CameraSession::FrameHandler onFrame) override;

    // Whether the device folder is being watched (false when inotify cannot watch it).
    bool watchesDevices() const;

private:
    std::string videoDirectory_;
    std::unique_ptr<DeviceNodeWatcher> watcher_; // last: stopped before the rest goes
};

namespace v4l2 {

// Seconds per frame as a fraction.
struct Fraction {
    uint32_t numerator = 0;
    uint32_t denominator = 0;
};
// One answer of the frame-interval enumeration: a discrete interval, or a range of them.
struct IntervalSpec {
    bool discrete = true;
    Fraction value; // discrete
    Fraction shortest; // range: the fastest interval
    Fraction longest; // range: the slowest interval
};
// Frame-rate ranges of those answers (a discrete interval is a one-point range); answers with a
// zero term are skipped.
std::vector<FrameRateRange> frameRateRangesFor(const std::vector<IntervalSpec>& specs);

// Sizes offered for a stepwise or continuous size range: the common sizes that lie on its steps,
// and its largest size.
struct SizeRange {
    uint32_t minWidth = 0, maxWidth = 0, stepWidth = 1;
    uint32_t minHeight = 0, maxHeight = 0, stepHeight = 1;
};
std::vector<std::pair<int32_t, int32_t>> sizesFor(const SizeRange& range);

// Device type from the driver's bus ("usb-0000:00:14.0-5", "platform:...") and the USB port's
// removable attribute ("fixed", "removable", "unknown" or empty).
std::string deviceTypeFor(const std::string& busInfo, const std::string& removable);

// True for the source pixel formats the session converts.
bool isConvertible(uint32_t v4l2PixelFormat);

} // namespace v4l2

} // namespace kovra::platform
