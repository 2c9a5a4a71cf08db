#include "parlane/track/capturers/camera_capturer.h"

#include "parlane/support/device_manager.h"
#include "parlane/support/logger.h"
#include "parlane/support/parlane_error.h"
#include "parlane/support/task_helpers.h"
#include "parlane/support/video_buffer_conversion.h"
#include "parlane/track/capturers/completion_form.h"
#include "parlane/track/capturers/cropped_frame_buffer.h"
#include "parlane/track/local_video_track.h"

namespace parlane {

using kovra::platform::CameraDevice;
using kovra::platform::CameraFrame;

namespace {
constexpr const char* kCameraCapturerLog = "CameraCapturer";

std::shared_ptr<kovra::platform::CameraCapture> systemCameras()
{
    static std::shared_ptr<kovra::platform::CameraCapture> cameras = kovra::platform::makeCameraCapture();
    return cameras;
}

kovra::webrtc::VideoRotation webrtcRotation(int degrees)
{
    switch (degrees) {
    case 90:
        return kovra::webrtc::VideoRotation::rotation90;
    case 180:
        return kovra::webrtc::VideoRotation::rotation180;
    case 270:
        return kovra::webrtc::VideoRotation::rotation270;
    default:
        return kovra::webrtc::VideoRotation::rotation0;
    }
}

} // namespace

void VideoCapturerDelegateAdapter::capturerDidCapture(const CameraFrame& cameraFrame)
{
    auto capturer = cameraCapturer.lock();
    if (!capturer || !cameraFrame.buffer)
        return;
    const auto state = capturer->_cameraCapturerState.copy();
    const int w = cameraFrame.buffer->width();
    const int h = cameraFrame.buffer->height();
    const Dimensions target = state.options.dimensions;
    std::shared_ptr<const kovra::webrtc::VideoFrameBuffer> buffer;
    if (w != target.width || h != target.height) {
        if (const auto crop = cropAndScaleFromCenter(w, h, target.width, target.height))
            buffer = CroppedFrameBuffer::create(cameraFrame.buffer,
                { crop->offsetX, crop->offsetY, crop->cropWidth, crop->cropHeight }, crop->scaleWidth,
                crop->scaleHeight);
    }
    if (!buffer)
        buffer = kovra::webrtc::PlanarBuffer::wrap(cameraFrame.buffer);
    if (!buffer)
        return;
    const kovra::webrtc::VideoFrame frame(
        buffer, webrtcRotation(cameraFrame.rotation), cameraFrame.timeStampNs);
    std::shared_ptr<const CaptureDevice> device;
    if (state.device)
        device = std::make_shared<const CaptureDevice>(*state.device);
    capturer->_process(frame, device, AnyVideoCaptureOptions(state.options));
}

CameraCapturer::CameraCapturer(std::weak_ptr<kovra::webrtc::VideoSource> delegate,
    CameraCaptureOptions options, std::weak_ptr<VideoProcessor> processor,
    std::shared_ptr<kovra::platform::CameraCapture> facility, DeviceManager* deviceManager)
    : VideoCapturer(std::move(delegate), std::move(processor))
    , _cameraCapturerState(State { std::move(options), std::nullopt })
    , facility_(facility ? std::move(facility) : systemCameras())
    , deviceManager_(deviceManager)
{
    PARLANE_LOG_INFO(kCameraCapturerLog, "isMultitaskingAccessSupported: false");
}

CameraCapturer::~CameraCapturer()
{
    // The session's thread may still deliver; stop it before the adapter and capturer go.
    std::lock_guard lock(partsMutex_);
    if (capturer_)
        capturer_->stop();
}

std::optional<CameraDevice> CameraCapturer::device() const
{
    return _cameraCapturerState.get(&State::device);
}

int CameraCapturer::position() const
{
    const auto state = _cameraCapturerState.copy();
    return state.device ? int(state.device->position) : state.options.position;
}

CameraCaptureOptions CameraCapturer::options() const
{
    return _cameraCapturerState.get(&State::options);
}

std::shared_ptr<VideoCapturerDelegateAdapter> CameraCapturer::adapter()
{
    std::lock_guard lock(partsMutex_);
    if (!adapter_)
        adapter_ = std::make_shared<VideoCapturerDelegateAdapter>(
            std::static_pointer_cast<CameraCapturer>(shared_from_this()));
    return adapter_;
}

kovra::platform::CameraSession& CameraCapturer::capturer()
{
    auto adapterRef = adapter();
    std::lock_guard lock(partsMutex_);
    if (!capturer_) {
        std::weak_ptr<VideoCapturerDelegateAdapter> weakAdapter = adapterRef;
        capturer_ = facility_->createSession([weakAdapter](const CameraFrame& frame) {
            if (auto a = weakAdapter.lock())
                a->capturerDidCapture(frame);
        });
    }
    return *capturer_;
}

QCoro::Task<bool> CameraCapturer::startCapture()
{
    auto base = VideoCapturer::startCapture();
    const bool didStart = co_await base;
    if (!didStart)
        co_return false;
    kovra::platform::CameraSession& session = capturer();
    PARLANE_LOG_DEBUG(kCameraCapturerLog,
        "CameraCapturer.preferredPixelFormat: " + pixelFormatToString(uint32_t(session.outputPixelFormat())));

    const CameraCaptureOptions options = _cameraCapturerState.get(&State::options);
    std::optional<CameraDevice> device;
    if (options.device) {
        // A named device is used as it is: no type or position check.
        for (const auto& known : facility_->devices())
            if (known.uniqueId == *options.device)
                device = known;
        if (!device) {
            device = CameraDevice {};
            device->uniqueId = *options.device;
        }
    } else {
        auto listing = captureDevices(deviceManager_);
        const auto devices = co_await listing;
        device = chooseCameraDevice(devices, options.deviceType, options.position);
        if (!device) {
            PARLANE_LOG_ERROR(kCameraCapturerLog, "No camera video capture devices available");
            throw ParlaneError(ParlaneErrorType::deviceNotFound, "No camera video capture devices available");
        }
    }

    const auto candidates = sortedFormatCandidates(facility_->supportedFormats(*device));
    PARLANE_LOG_DEBUG(kCameraCapturerLog, [&] {
        std::string text = "[";
        for (size_t i = 0; i < candidates.size(); ++i)
            text += (i ? ", " : "") + candidates[i].description();
        return text + "], target dimensions: " + options.dimensions.description();
    }());
    const auto choice
        = chooseCaptureFormat(candidates, options.dimensions, options.fps, options.preferredFormat);
    if (!choice) {
        PARLANE_LOG_ERROR(kCameraCapturerLog, "Unable to resolve capture format");
        throw ParlaneError(ParlaneErrorType::captureFormatNotFound, "Unable to resolve capture format");
    }
    PARLANE_LOG_DEBUG(kCameraCapturerLog, "Format selected using predicate: " + choice->predicateName);

    const auto range = fpsRange(choice->candidate.format);
    if (range.first == 0 && range.second == 0) {
        const std::string message
            = "Unable to determine supported fps range for format: " + choice->candidate.description();
        PARLANE_LOG_ERROR(kCameraCapturerLog, message);
        throw ParlaneError(ParlaneErrorType::unableToResolveFPSRange, message);
    }
    int64_t fps = _cameraCapturerState.get(&State::options).fps;
    if (fps < range.first || fps > range.second) {
        PARLANE_LOG_WARNING(kCameraCapturerLog,
            "requested fps: " + std::to_string(fps) + " is out of range: " + std::to_string(range.first)
                + "..." + std::to_string(range.second) + " and will be clamped");
        fps = clampFps(fps, range);
    }
    PARLANE_LOG_INFO(kCameraCapturerLog,
        "starting camera capturer device: " + device->description()
            + ", format: " + choice->candidate.description() + ", fps: " + std::to_string(fps) + "("
            + std::to_string(range.first) + "..." + std::to_string(range.second) + ")");

    // A clamped rate of 0 cannot run a camera; the lowest rate it offers does.
    session.start(*device, choice->candidate.format, int(std::max<int64_t>(fps, 1)));

    _cameraCapturerState.mutate([&](State& state) {
        state.device = device;
        const int devicePosition = int(device->position);
        if (devicePosition != int(kovra::platform::CameraPosition::unspecified)
            && devicePosition != state.options.position)
            state.options = state.options.copyWith({}, {}, devicePosition);
    });
    co_return true;
}

QCoro::Task<bool> CameraCapturer::stopCapture()
{
    auto base = VideoCapturer::stopCapture();
    const bool didStop = co_await base;
    if (!didStop)
        co_return false;
    capturer().stop();
    setDimensions(std::nullopt);
    _cameraCapturerState.mutate([](State& state) { state.device.reset(); });
    co_return true;
}

QCoro::Task<bool> CameraCapturer::setOptions(CameraCaptureOptions options)
{
    PARLANE_LOG_DEBUG(
        kCameraCapturerLog, "set(options:) " + _cameraCapturerState.get(&State::options).description());
    _cameraCapturerState.mutate([&](State& state) { state.options = std::move(options); });
    auto stop = stopCapture();
    co_await stop;
    auto start = startCapture();
    const bool started = co_await start;
    co_return started;
}

QCoro::Task<bool> CameraCapturer::setCameraPosition(int position)
{
    PARLANE_LOG_DEBUG(kCameraCapturerLog, "set(cameraPosition:) " + cameraPositionDescription(position));
    const CameraCaptureOptions current = options();
    CameraCaptureOptions next(
        current.deviceType, std::nullopt, position, current.preferredFormat, current.dimensions, current.fps);
    auto apply = setOptions(std::move(next));
    const bool applied = co_await apply;
    co_return applied;
}

QCoro::Task<bool> CameraCapturer::switchCameraPosition()
{
    const int current = position();
    if (current == int(kovra::platform::CameraPosition::unspecified)) {
        PARLANE_LOG_ERROR(kCameraCapturerLog, "Failed to toggle camera position");
        throw ParlaneError(ParlaneErrorType::invalidState, "Failed to toggle camera position");
    }
    const int next = current == int(kovra::platform::CameraPosition::front)
        ? int(kovra::platform::CameraPosition::back)
        : int(kovra::platform::CameraPosition::front);
    auto apply = setCameraPosition(next);
    const bool applied = co_await apply;
    co_return applied;
}

void CameraCapturer::startCaptureWith(std::function<void(bool, std::exception_ptr)> completion)
{
    auto self = std::static_pointer_cast<CameraCapturer>(shared_from_this());
    runWithCompletion([self] { return self->startCapture(); }, std::move(completion));
}

void CameraCapturer::stopCaptureWith(std::function<void(bool, std::exception_ptr)> completion)
{
    auto self = std::static_pointer_cast<CameraCapturer>(shared_from_this());
    runWithCompletion([self] { return self->stopCapture(); }, std::move(completion));
}

void CameraCapturer::switchCameraPositionWith(std::function<void(bool, std::exception_ptr)> completion)
{
    auto self = std::static_pointer_cast<CameraCapturer>(shared_from_this());
    runWithCompletion([self] { return self->switchCameraPosition(); }, std::move(completion));
}

QCoro::Task<std::vector<CameraDevice>> CameraCapturer::captureDevices(DeviceManager* deviceManager)
{
    DeviceManager& manager = deviceManager ? *deviceManager : DeviceManager::shared();
    // Once the list is known the wait would return it at once; the stored list is the same value.
    std::vector<CameraDevice> known = manager.devicesSync();
    if (!known.empty())
        co_return known;
    auto listing = manager.devices();
    std::vector<CameraDevice> devices = co_await listing;
    co_return devices;
}

QCoro::Task<bool> CameraCapturer::canSwitchPosition(DeviceManager* deviceManager)
{
    auto listing = captureDevices(deviceManager);
    const auto devices = co_await listing;
    bool front = false;
    bool back = false;
    for (const auto& device : devices) {
        front = front || device.position == kovra::platform::CameraPosition::front;
        back = back || device.position == kovra::platform::CameraPosition::back;
    }
    co_return front&& back;
}

std::shared_ptr<LocalVideoTrack> createCameraTrack(std::optional<std::string> name,
    std::optional<CameraCaptureOptions> options, bool reportStatistics,
    std::weak_ptr<VideoProcessor> processor, std::shared_ptr<kovra::platform::CameraCapture> facility,
    DeviceManager* deviceManager)
{
    auto videoSource = std::make_shared<kovra::webrtc::VideoSource>(false);
    auto capturer = std::make_shared<CameraCapturer>(videoSource, options.value_or(CameraCaptureOptions()),
        std::move(processor), std::move(facility), deviceManager);
    return std::make_shared<LocalVideoTrack>(name.value_or("camera"), Track::Source::camera,
        std::move(capturer), std::move(videoSource), reportStatistics);
}

} // namespace parlane
