#include "platform/camera_capture.h"

#include "platform/linux/v4l2_camera.h"
#include "platform/sim/sim_camera.h"

namespace kovra::platform {

std::string CameraFormat::description() const
{
    std::string text = std::to_string(width) + "x" + std::to_string(height) + " '"
        + fourCCString(sourcePixelFormat) + "' fps";
    if (frameRateRanges.empty()) {
        return text + " none";
    }
    for (const FrameRateRange& r : frameRateRanges) {
        auto number = [](double v) {
            std::string s = std::to_string(v);
            s.erase(s.find_last_not_of('0') + 1);
            if (!s.empty() && s.back() == '.') {
                s.pop_back();
            }
            return s;
        };
        text += " " + number(r.minFrameRate)
            + (r.minFrameRate == r.maxFrameRate ? "" : "-" + number(r.maxFrameRate));
    }
    return text;
}

std::string CameraDevice::description() const
{
    return localizedName + " (" + uniqueId + ")";
}

void CameraCapture::setOnDevicesChanged(std::function<void()> handler)
{
    std::lock_guard lock(changeMutex_);
    onDevicesChanged_ = std::move(handler);
}

void CameraCapture::notifyDevicesChanged()
{
    std::function<void()> handler;
    {
        std::lock_guard lock(changeMutex_);
        handler = onDevicesChanged_;
    }
    if (handler)
        handler();
}

CameraBackend chooseCameraBackend(CameraBackend requested)
{
    // A machine without a camera lists none; simulated cameras appear only when asked for.
    return requested == CameraBackend::sim ? CameraBackend::sim : CameraBackend::v4l2;
}

std::unique_ptr<CameraCapture> makeCameraCapture(CameraBackend requested, const std::string& videoDirectory)
{
    if (chooseCameraBackend(requested) == CameraBackend::v4l2) {
        return std::make_unique<V4l2CameraCapture>(videoDirectory);
    }
    return std::make_unique<SimCameraCapture>();
}

} // namespace kovra::platform
