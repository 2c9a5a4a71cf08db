#pragma once
// The camera capturer: chooses a device, a format and a frame rate from its options, runs a camera
// session of the platform's CameraCapture facility, cuts each picture to the requested size from its
// centre and hands it to the capturer base's frame path with the device and options.

#include "parlane/track/capturers/camera_capture_policy.h"
#include "parlane/track/video_capturer.h"
#include "parlane/types/video_options.h"
#include "platform/camera_capture.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace parlane {

class DeviceManager;
class LocalVideoTrack;
class CameraCapturer;

// Receives the session's pictures for one camera capturer, which it holds weakly: pictures that come
// after the capturer is gone are dropped.
class VideoCapturerDelegateAdapter {
public:
    explicit VideoCapturerDelegateAdapter(std::weak_ptr<CameraCapturer> cameraCapturer)
        : cameraCapturer(std::move(cameraCapturer))
    {
    }
    void capturerDidCapture(const kovra::platform::CameraFrame& frame);

    const std::weak_ptr<CameraCapturer> cameraCapturer;
};

class CameraCapturer : public VideoCapturer {
public:
    struct State {
        CameraCaptureOptions options;
        std::optional<kovra::platform::CameraDevice> device; // the capturing device, while capturing
    };

    // `delegate`: the video source that receives the frames. `facility` null takes the system's
    // cameras; `deviceManager` null the shared one (it must list the facility's devices). Create with
    // std::make_shared.
    CameraCapturer(std::weak_ptr<kovra::webrtc::VideoSource> delegate, CameraCaptureOptions options,
        std::weak_ptr<VideoProcessor> processor = {},
        std::shared_ptr<kovra::platform::CameraCapture> facility = nullptr,
        DeviceManager* deviceManager = nullptr);
    ~CameraCapturer() override;

    std::optional<kovra::platform::CameraDevice> device() const;
    // The capturing device's position, else the options' position.
    int position() const;
    CameraCaptureOptions options() const;
    bool isMultitaskingAccessSupported() const { return false; }
    bool isMultitaskingAccessEnabled() const { return false; }
    void setMultitaskingAccessEnabled(bool) { }

    // The first start chooses device, format and frame rate and starts the camera: ParlaneError
    // deviceNotFound, captureFormatNotFound or unableToResolveFPSRange when it cannot; the platform's
    // CaptureError when the camera refuses. The last stop stops it.
    QCoro::Task<bool> startCapture() override;
    QCoro::Task<bool> stopCapture() override;
    // Stores the options, then stop and start: starts a stopped camera, restarts one started once.
    QCoro::Task<bool> setOptions(CameraCaptureOptions options);
    QCoro::Task<bool> setCameraPosition(int position);
    // Front ↔ back; invalidState "Failed to toggle camera position" when the position is unspecified.
    QCoro::Task<bool> switchCameraPosition();

    // Completion forms: run the operation and call back once, later, with the result or the error.
    void startCaptureWith(std::function<void(bool, std::exception_ptr)> completion);
    void stopCaptureWith(std::function<void(bool, std::exception_ptr)> completion);
    void switchCameraPositionWith(std::function<void(bool, std::exception_ptr)> completion);

    // The cameras of the device manager (in facing-priority order).
    static QCoro::Task<std::vector<kovra::platform::CameraDevice>> captureDevices(
        DeviceManager* deviceManager = nullptr);
    // Whether some camera faces front and some faces back (by their own positions).
    static QCoro::Task<bool> canSwitchPosition(DeviceManager* deviceManager = nullptr);

    StateSync<State> _cameraCapturerState;
    std::shared_ptr<VideoCapturerDelegateAdapter> adapter();

private:
    kovra::platform::CameraSession& capturer();

    std::shared_ptr<kovra::platform::CameraCapture> facility_;
    DeviceManager* deviceManager_;
    std::mutex partsMutex_;
    std::shared_ptr<VideoCapturerDelegateAdapter> adapter_;
    std::unique_ptr<kovra::platform::CameraSession> capturer_;
};

// A camera track: a (non-screen-cast) video source, a camera capturer with `options` (defaults when
// absent) and `processor`, and a track of source kind camera named `name` (default "camera").
std::shared_ptr<LocalVideoTrack> createCameraTrack(std::optional<std::string> name = std::nullopt,
    std::optional<CameraCaptureOptions> options = std::nullopt, bool reportStatistics = false,
    std::weak_ptr<VideoProcessor> processor = {},
    std::shared_ptr<kovra::platform::CameraCapture> facility = nullptr,
    DeviceManager* deviceManager = nullptr);

} // namespace parlane
