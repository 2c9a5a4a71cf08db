#include "parlane/track/video_capturer.h"

#include "parlane/codec/kovra_encoder_probe.h"
#include "parlane/support/logger.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace parlane {
namespace {

constexpr const char* kVideoCapturerLog = "VideoCapturer";

kovra::webrtc::VideoRotation toRTCRotation(VideoRotation rotation)
{
    switch (rotation) {
    case VideoRotation::_90:
        return kovra::webrtc::VideoRotation::rotation90;
    case VideoRotation::_180:
        return kovra::webrtc::VideoRotation::rotation180;
    case VideoRotation::_270:
        return kovra::webrtc::VideoRotation::rotation270;
    case VideoRotation::_0:
        break;
    }
    return kovra::webrtc::VideoRotation::rotation0;
}

bool captureQueueRequested()
{
    const char* value = std::getenv("KOVRA_CAPTURE_QUEUE");
    return value && std::strcmp(value, "on") == 0;
}

} // namespace

VideoCapturer::VideoCapturer(
    std::weak_ptr<kovra::webrtc::VideoSource> delegate, std::weak_ptr<VideoProcessor> processor)
    : delegate_(std::move(delegate))
    , _state(State { 0, std::nullopt, std::move(processor), false })
{
    _state.setOnDidMutate([](const State& newState, const State& oldState) {
        if (newState.startStopCounter != oldState.startStopCounter) {
            PARLANE_LOG_DEBUG(kVideoCapturerLog,
                "startStopCounter " + std::to_string(oldState.startStopCounter) + " -> "
                    + std::to_string(newState.startStopCounter));
        }
    });
}

VideoCapturer::~VideoCapturer()
{
    if (const std::int64_t started = _state.get(&State::startStopCounter); started != 0)
        PARLANE_LOG_ERROR(kVideoCapturerLog,
            "destroyed while still capturing (" + std::to_string(started)
                + " start(s) without a stop); a capturer is stopped before it is destroyed");
}

std::optional<Dimensions> VideoCapturer::dimensions() const
{
    return _state.get(&State::dimensions);
}

std::shared_ptr<VideoProcessor> VideoCapturer::processor() const
{
    return _state.get(&State::processor).lock();
}

void VideoCapturer::setProcessor(std::weak_ptr<VideoProcessor> processor)
{
    _state.mutate([&](State& state) { state.processor = std::move(processor); });
}

VideoCapturer::CapturerState VideoCapturer::captureState() const
{
    return _state.get(&State::startStopCounter) != 0 ? CapturerState::started : CapturerState::stopped;
}

std::shared_ptr<kovra::webrtc::VideoSource> VideoCapturer::delegate() const
{
    return delegate_.copy().lock();
}

void VideoCapturer::setDelegate(std::weak_ptr<kovra::webrtc::VideoSource> delegate)
{
    delegate_.mutate([&](std::weak_ptr<kovra::webrtc::VideoSource>& slot) { slot = std::move(delegate); });
}

void VideoCapturer::setDimensions(std::optional<Dimensions> dimensions)
{
    bool resolve = false;
    const bool changed = _state.mutate([&](State& state) {
        const bool differs = state.dimensions != dimensions;
        state.dimensions = dimensions;
        // A stop failed the waiters and forgot the size: a publish after it (a republish of the
        // same track) waits for the next frame, which resolves it again however large it is.
        resolve = dimensions && (differs || !state.dimensionsResolved);
        state.dimensionsResolved = dimensions.has_value();
        return differs;
    });
    if (resolve && !changed) {
        dimensionsCompleter_.resume(*dimensions);
        return;
    }
    if (!changed)
        return;
    std::weak_ptr<VideoCapturer> weak = weak_from_this();
    delegates_.notify(
        [weak, dimensions](VideoCapturerDelegate& delegate) {
            if (auto capturer = weak.lock())
                delegate.capturerDidUpdateDimensions(*capturer, dimensions);
        },
        [] { return std::string("capturer(_:didUpdate:) dimensions"); });
    if (dimensions) {
        PARLANE_LOG_DEBUG(kVideoCapturerLog, "[publish] dimensions: " + dimensions->description());
        dimensionsCompleter_.resume(*dimensions);
    } else {
        dimensionsCompleter_.reset();
    }
}

QCoro::Task<bool> VideoCapturer::startCapture()
{
    const bool didStart = _state.mutate([](State& state) {
        const auto count = state.startStopCounter;
        if (count < INT64_MAX)
            state.startStopCounter = count + 1;
        return count == 0;
    });
    if (didStart) {
        std::weak_ptr<VideoCapturer> weak = weak_from_this();
        delegates_.notify([weak](VideoCapturerDelegate& delegate) {
            if (auto capturer = weak.lock())
                delegate.capturerDidUpdateState(*capturer, CapturerState::started);
        });
    }
    co_return didStart;
}

QCoro::Task<bool> VideoCapturer::stopCapture()
{
    const bool didStop = _state.mutate([](State& state) {
        const auto count = state.startStopCounter;
        if (count <= 0)
            return false;
        state.startStopCounter = count - 1;
        return count == 1;
    });
    if (didStop) {
        std::weak_ptr<VideoCapturer> weak = weak_from_this();
        delegates_.notify([weak](VideoCapturerDelegate& delegate) {
            if (auto capturer = weak.lock())
                delegate.capturerDidUpdateState(*capturer, CapturerState::stopped);
        });
        dimensionsCompleter_.reset();
        // After the reset: a frame between the two resolves the size once more at worst.
        _state.mutate([](State& state) { state.dimensionsResolved = false; });
    }
    co_return didStop;
}

QCoro::Task<bool> VideoCapturer::restartCapture()
{
    auto stopping = stopCapture();
    co_await stopping;
    auto starting = startCapture();
    co_return co_await starting;
}

std::int64_t VideoCapturer::createTimeStampNs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

const std::set<std::uint32_t>& VideoCapturer::supportedPixelFormats()
{
    // Never destroyed: a capture thread still running while the process exits may ask for it.
    static const auto* formats = new std::set<std::uint32_t>([] {
        using kovra::platform::PixelFormat;
        std::set<std::uint32_t> codes;
        for (PixelFormat format : { PixelFormat::Bgra, PixelFormat::Nv12Video, PixelFormat::Nv12Full,
                 PixelFormat::I420Video, PixelFormat::I420Full, PixelFormat::P010Video, PixelFormat::P010Full,
                 PixelFormat::Nv24Video, PixelFormat::Nv24Full, PixelFormat::P410Video, PixelFormat::P410Full,
                 PixelFormat::I444Video, PixelFormat::I444P10Video, PixelFormat::I420P10Video }) {
            if (kovra::webrtc::videoPixelFormat(format))
                codes.insert(static_cast<std::uint32_t>(format));
        }
        return codes;
    }());
    return *formats;
}

std::optional<VideoRotation> rotationForOrientation(std::optional<int> orientation)
{
    if (!orientation)
        return std::nullopt;
    switch (*orientation) {
    case 6:
    case 7:
        return VideoRotation::_270;
    case 5:
    case 8:
        return VideoRotation::_90;
    case 1:
    case 2:
    case 3:
    case 4:
        return VideoRotation::_0;
    default:
        return std::nullopt;
    }
}

Dimensions displayedDimensions(const kovra::webrtc::VideoFrame& frame)
{
    const auto rotation = frame.rotation();
    if (rotation == kovra::webrtc::VideoRotation::rotation90
        || rotation == kovra::webrtc::VideoRotation::rotation270)
        return Dimensions(frame.height(), frame.width());
    return Dimensions(frame.width(), frame.height());
}

void VideoCapturer::capture(const kovra::platform::CaptureSample& sampleBuffer,
    const AnyVideoCaptureOptions& options, std::optional<int> orientation)
{
    if (!sampleBuffer.isValid) {
        PARLANE_LOG_WARNING(kVideoCapturerLog, "Failed to capture, buffer is not ready");
        return;
    }
    const auto rotation = rotationForOrientation(orientation).value_or(VideoRotation::_0);
    if (!sampleBuffer.imageBuffer) {
        PARLANE_LOG_WARNING(kVideoCapturerLog, "Failed to capture, pixel buffer not found");
        return;
    }
    capture(sampleBuffer.imageBuffer, sampleBuffer.presentationTimeNs, rotation, options);
}

void VideoCapturer::capture(kovra::platform::PixelBuffer::Ptr pixelBuffer, std::int64_t timeStampNs,
    VideoRotation rotation, const AnyVideoCaptureOptions& options)
{
    if (!pixelBuffer) {
        PARLANE_LOG_WARNING(kVideoCapturerLog, "Failed to capture, pixel buffer not found");
        return;
    }
    const std::uint32_t code = pixelBuffer->formatCode();
    if (!supportedPixelFormats().contains(code)) {
        PARLANE_LOG_WARNING(
            kVideoCapturerLog, "Skipping capture for unsupported pixel format: " + std::to_string(code));
        return;
    }
    const Dimensions dimensions(pixelBuffer->width(), pixelBuffer->height());
    if (dimensions.width < 16 || dimensions.height < 16) {
        PARLANE_LOG_WARNING(
            kVideoCapturerLog, "Skipping capture for dimensions: " + dimensions.description());
        return;
    }
    auto buffer = kovra::webrtc::PlanarBuffer::wrap(std::move(pixelBuffer));
    if (!buffer) {
        PARLANE_LOG_WARNING(
            kVideoCapturerLog, "Skipping capture for unsupported pixel format: " + std::to_string(code));
        return;
    }
    const kovra::webrtc::VideoFrame frame(std::move(buffer), toRTCRotation(rotation), timeStampNs);
    _process(frame, nullptr, options);
}

void VideoCapturer::_process(const kovra::webrtc::VideoFrame& frame,
    std::shared_ptr<const CaptureDevice> device, const AnyVideoCaptureOptions& options)
{
    if (const auto& buffer = frame.buffer(); buffer && buffer->pixelBuffer()) {
        if (auto hook = captureProbeHook().load(std::memory_order_acquire))
            hook(buffer->pixelBuffer(), frame.timeStampNs());
        else if (KovraEncoderProbe::isEnabled())
            KovraEncoderProbe::noteCaptureEntry(buffer->pixelBuffer().get(), frame.timeStampNs());
    }

    bool queuePath = static_cast<bool>(processor()) || rendererDelegates_.isDelegatesNotEmpty();
    if (!queuePath)
        queuePath = captureQueueRequested();

    if (!queuePath) {
        setDimensions(displayedDimensions(frame));
        if (auto source = delegate())
            source->pushFrame(frame);
        return;
    }

    if (_state.get(&State::isFrameProcessingBusy)) {
        PARLANE_LOG_WARNING(kVideoCapturerLog, "Frame processing hasn't completed yet, skipping frame...");
        return;
    }
    std::weak_ptr<VideoCapturer> weak = weak_from_this();
    processingQueue_.async([weak, frame, device = std::move(device), options] {
        if (auto capturer = weak.lock())
            capturer->processOnQueue(frame, device, options);
    });
}

void VideoCapturer::processOnQueue(const kovra::webrtc::VideoFrame& frame,
    const std::shared_ptr<const CaptureDevice>& device, const AnyVideoCaptureOptions& options)
{
    _state.mutate([](State& state) { state.isFrameProcessingBusy = true; });
    struct ClearBusy {
        StateSync<State>& state;
        ~ClearBusy()
        {
            state.mutate([](State& s) { s.isFrameProcessingBusy = false; });
        }
    } clearBusy { _state };

    auto converted = toParlaneType(frame);
    if (!converted) {
        PARLANE_LOG_ERROR(kVideoCapturerLog, "Failed to convert a WebRTC frame to a VideoFrame.");
        return;
    }
    std::optional<kovra::webrtc::VideoFrame> outgoing = frame;
    std::optional<VideoFrame> shown = std::move(converted);
    if (auto processor = this->processor()) {
        std::optional<VideoFrame> processed;
        try {
            processed = processor->process(*shown);
        } catch (const std::exception& error) {
            PARLANE_LOG_ERROR(kVideoCapturerLog, std::string("VideoProcessor failed: ") + error.what());
            return;
        }
        if (!processed) {
            PARLANE_LOG_WARNING(kVideoCapturerLog, "VideoProcessor didn't return a frame, skipping frame.");
            return;
        }
        outgoing = processed->toRTCType();
        if (!outgoing)
            return;
        shown = std::move(processed);
    }

    setDimensions(displayedDimensions(*outgoing));
    if (auto source = delegate())
        source->pushFrame(*outgoing);

    if (rendererDelegates_.isDelegatesNotEmpty()) {
        rendererDelegates_.notify([frame = *shown, device, options](VideoRenderer& renderer) {
            renderer.render(frame);
            renderer.render(frame, device.get(), &options);
        });
    }
}

std::atomic<VideoCapturer::CaptureProbeHook>& VideoCapturer::captureProbeHook()
{
    static std::atomic<CaptureProbeHook> hook { nullptr };
    return hook;
}

void VideoCapturer::setCaptureProbeHook(CaptureProbeHook hook)
{
    captureProbeHook().store(hook, std::memory_order_release);
}

} // namespace parlane
