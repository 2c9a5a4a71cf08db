#include "platform/sim/sim_camera.h"

#include "platform/monotonic_clock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace kovra::platform {

namespace {

constexpr uint32_t simSourceFormat = fourCharCode("NV12");

} // namespace

class SimCameraSession;

struct SimCameraState {
    mutable std::mutex mutex;
    std::vector<SimCameraCapture::ScriptedDevice> devices;
    std::optional<CaptureError> startFailure;
    bool automaticFrames = true;
    std::optional<SimCameraCapture::StartRecord> lastStart;
    std::set<SimCameraSession*> running;
};

class SimCameraSession : public CameraSession {
public:
    SimCameraSession(std::shared_ptr<SimCameraState> state, FrameHandler onFrame)
        : state_(std::move(state))
        , onFrame_(std::move(onFrame))
    {
    }
    ~SimCameraSession() override { stop(); }

    void start(const CameraDevice& device, const CameraFormat& format, int fps) override
    {
        if (captureThread_ == std::this_thread::get_id()) {
            throw CaptureError(
                CaptureError::Kind::invalidArgument, "a camera cannot be started from its own thread");
        }
        stop();
        if (fps <= 0) {
            throw CaptureError(CaptureError::Kind::invalidArgument, "frame rate must be above 0");
        }
        {
            std::lock_guard lock(state_->mutex);
            if (state_->startFailure) {
                const CaptureError error = *state_->startFailure;
                state_->startFailure.reset();
                throw error;
            }
            auto known = std::find_if(state_->devices.begin(), state_->devices.end(),
                [&](const auto& d) { return d.device.uniqueId == device.uniqueId; });
            if (known == state_->devices.end()) {
                throw CaptureError(CaptureError::Kind::sourceGone, "no camera " + device.uniqueId);
            }
            if (std::find(known->formats.begin(), known->formats.end(), format) == known->formats.end()) {
                throw CaptureError(
                    CaptureError::Kind::unsupportedHere, "the camera refused " + format.description());
            }
            state_->lastStart = SimCameraCapture::StartRecord { device, format, fps };
            state_->running.insert(this);
            automatic_ = state_->automaticFrames;
        }
        pool_ = PixelBufferPool::create(format.width, format.height, PixelFormat::Nv12Video, 0, 4);
        intervalNs_ = 1'000'000'000 / fps;
        {
            std::lock_guard lock(mutex_);
            stopRequested_ = false;
            pushed_.clear();
        }
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }

    void stop() override
    {
        {
            std::lock_guard lock(mutex_);
            stopRequested_ = true;
        }
        wake_.notify_all();
        if (captureThread_ == std::this_thread::get_id()) {
            return; // from the frame handler: the thread ends after it
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        std::lock_guard lock(state_->mutex);
        state_->running.erase(this);
        running_ = false;
    }

    bool isRunning() const override { return running_; }

    // Desktop lock held by the caller.
    void push(const PixelBuffer::Ptr& buffer, int rotation)
    {
        {
            std::lock_guard lock(mutex_);
            pushed_.push_back({ buffer, 0, rotation });
        }
        wake_.notify_all();
    }
    void setAutomatic(bool automatic)
    {
        automatic_ = automatic;
        wake_.notify_all();
    }

private:
    // A grey ramp whose brightness steps with every picture, so consecutive pictures differ.
    PixelBuffer::Ptr synthesize(uint64_t index)
    {
        PixelBuffer::Ptr buffer = pool_ ? pool_->createBuffer() : nullptr;
        if (!buffer) {
            return nullptr;
        }
        const uint8_t luma = uint8_t(16 + (index * 7) % 220);
        for (int y = 0; y < buffer->plane(0).height; ++y) {
            std::memset(buffer->planeData(0) + size_t(y) * buffer->planeStride(0), luma,
                size_t(buffer->planeRowBytes(0)));
        }
        for (int y = 0; y < buffer->plane(1).height; ++y) {
            std::memset(buffer->planeData(1) + size_t(y) * buffer->planeStride(1), 128,
                size_t(buffer->planeRowBytes(1)));
        }
        return buffer;
    }

    void run()
    {
        captureThread_ = std::this_thread::get_id();
        int64_t next = monotonicNs();
        uint64_t index = 0;
        while (true) {
            std::deque<CameraFrame> frames;
            {
                std::unique_lock lock(mutex_);
                const int64_t waitNs = automatic_ ? std::max<int64_t>(next - monotonicNs(), 0) : 250'000'000;
                wake_.wait_for(lock, std::chrono::nanoseconds(waitNs), [&] {
                    return stopRequested_ || !pushed_.empty() || (automatic_ && monotonicNs() >= next);
                });
                if (stopRequested_) {
                    break;
                }
                frames.swap(pushed_);
            }
            if (automatic_ && monotonicNs() >= next) {
                frames.push_back({ synthesize(index++), 0, 0 });
                next += intervalNs_;
                next = std::max(next, monotonicNs() - intervalNs_); // no burst after a stall
            }
            for (CameraFrame& frame : frames) {
                frame.timeStampNs = monotonicNs();
                if (frame.buffer && onFrame_) {
                    try {
                        onFrame_(frame);
                    } catch (...) {
                    }
                }
            }
        }
    }

    std::shared_ptr<SimCameraState> state_;
    FrameHandler onFrame_;
    PixelBufferPool::Ptr pool_;
    int64_t intervalNs_ = 33'333'333;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<CameraFrame> pushed_;
    bool stopRequested_ = false;
    std::atomic<bool> automatic_ { true };
    std::atomic<bool> running_ { false };
    std::thread thread_;
    std::atomic<std::thread::id> captureThread_ {};
};

SimCameraCapture::SimCameraCapture()
    : state_(std::make_shared<SimCameraState>())
{
    CameraDevice device;
    device.uniqueId = "sim-camera-0";
    device.localizedName = "Sim Camera";
    device.deviceType = cameraTypeBuiltInWideAngle;
    device.position = CameraPosition::unspecified;
    std::vector<CameraFormat> formats;
    for (const auto& [w, h] : { std::pair { 640, 480 }, { 1280, 720 }, { 1920, 1080 } }) {
        formats.push_back({ w, h, simSourceFormat, { { 1, 30 } } });
    }
    state_->devices.push_back({ device, formats });
}

SimCameraCapture::~SimCameraCapture() = default;

std::vector<CameraDevice> SimCameraCapture::devices()
{
    std::lock_guard lock(state_->mutex);
    std::vector<CameraDevice> out;
    for (const auto& d : state_->devices) {
        out.push_back(d.device);
    }
    return out;
}

std::vector<CameraFormat> SimCameraCapture::supportedFormats(const CameraDevice& device)
{
    std::lock_guard lock(state_->mutex);
    for (const auto& d : state_->devices) {
        if (d.device.uniqueId == device.uniqueId) {
            return d.formats;
        }
    }
    return {};
}

std::unique_ptr<CameraSession> SimCameraCapture::createSession(CameraSession::FrameHandler onFrame)
{
    return std::make_unique<SimCameraSession>(state_, std::move(onFrame));
}

void SimCameraCapture::setDevices(std::vector<ScriptedDevice> devices)
{
    {
        std::lock_guard lock(state_->mutex);
        state_->devices = std::move(devices);
    }
    notifyDevicesChanged();
}

void SimCameraCapture::failNextStart(CaptureError error)
{
    std::lock_guard lock(state_->mutex);
    state_->startFailure = std::move(error);
}

void SimCameraCapture::setAutomaticFrames(bool automatic)
{
    std::lock_guard lock(state_->mutex);
    state_->automaticFrames = automatic;
    for (SimCameraSession* session : state_->running) {
        session->setAutomatic(automatic);
    }
}

void SimCameraCapture::pushFrame(PixelBuffer::Ptr buffer, int rotation)
{
    std::lock_guard lock(state_->mutex);
    for (SimCameraSession* session : state_->running) {
        session->push(buffer, rotation);
    }
}

std::optional<SimCameraCapture::StartRecord> SimCameraCapture::lastStart() const
{
    std::lock_guard lock(state_->mutex);
    return state_->lastStart;
}

int SimCameraCapture::runningSessionCount() const
{
    std::lock_guard lock(state_->mutex);
    return int(state_->running.size());
}

} // namespace kovra::platform
