#include "parlane/track/capturers/macos_screen_capturer.h"

#include "parlane/audio/audio_manager.h"
#include "parlane/support/logger.h"
#include "parlane/support/parlane_error.h"
#include "parlane/support/task_helpers.h"
#include "parlane/support/video_buffer_conversion.h"
#include "parlane/track/capturers/completion_form.h"
#include "parlane/track/capturers/cropped_frame_buffer.h"
#include "parlane/track/local_video_track.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace parlane {

using kovra::platform::CaptureError;
using kovra::platform::CaptureSample;
using kovra::platform::ContentFilter;
using kovra::platform::FrameStatus;
using kovra::platform::ScreenCapture;
using kovra::platform::StreamConfiguration;
using kovra::platform::StreamOutputType;

namespace {
constexpr const char* kMacosScreenCapturerLog = "ScreenCapturer";

bool fitsInt32(double value)
{
    return std::isfinite(value) && value >= double(std::numeric_limits<int32_t>::min())
        && value <= double(std::numeric_limits<int32_t>::max());
}
} // namespace

std::optional<ScreenFrameGeometry> screenFrameGeometry(
    const kovra::platform::CaptureRect& contentRect, double scaleFactor, Dimensions requested)
{
    const double w = std::floor(contentRect.width * scaleFactor);
    const double h = std::floor(contentRect.height * scaleFactor);
    const double x = std::trunc(contentRect.x * scaleFactor);
    const double y = std::trunc(contentRect.y * scaleFactor);
    // Values that do not fit, and an empty content rectangle (no aspect fit exists), give no frame.
    if (!fitsInt32(w) || !fitsInt32(h) || !fitsInt32(x) || !fitsInt32(y) || w < 1 || h < 1)
        return std::nullopt;
    const Dimensions source { int32_t(w), int32_t(h) };
    const int32_t longest = std::max(requested.width, requested.height);
    if (longest <= 0)
        return std::nullopt;
    const Dimensions target = toEncodeSafeDimensions(source.aspectFit(longest));
    return ScreenFrameGeometry { { int(x), int(y), int(w), int(h) }, target };
}

MacOSScreenCapturer::MacOSScreenCapturer(std::weak_ptr<kovra::webrtc::VideoSource> delegate,
    std::shared_ptr<MacOSScreenCaptureSource> captureSource, ScreenShareCaptureOptions options)
    : VideoCapturer(std::move(delegate))
    , captureSource(std::move(captureSource))
    , options(std::move(options))
    , _screenCapturerState(State {})
{
}

MacOSScreenCapturer::~MacOSScreenCapturer()
{
    // The owner stops the capturer first; a stream left running is ended here so no thread outlives it.
    auto state = _screenCapturerState.copy();
    if (state.resendTimer)
        state.resendTimer->cancel();
    if (state.scStream)
        state.scStream->stop();
}

uint64_t MacOSScreenCapturer::droppedAudioSamples() const
{
    return droppedAudio_.load();
}

void MacOSScreenCapturer::setAppAudioMixer(std::shared_ptr<MixerEngineObserver> mixer)
{
    std::lock_guard lock(mixerMutex_);
    appAudioMixer_ = std::move(mixer);
}

std::shared_ptr<MixerEngineObserver> MacOSScreenCapturer::appAudioMixer()
{
    {
        std::lock_guard lock(mixerMutex_);
        if (appAudioMixer_)
            return appAudioMixer_;
    }
    return AudioManager::shared().mixer();
}

QCoro::Task<bool> MacOSScreenCapturer::startCapture()
{
    auto base = VideoCapturer::startCapture();
    const bool didStart = co_await base;
    if (!didStart)
        co_return false;

    if (!captureSource) {
        PARLANE_LOG_ERROR(kMacosScreenCapturerLog, "No capture source");
        throw ParlaneError(ParlaneErrorType::invalidState, "No capture source");
    }

    std::optional<ContentFilter> filter;
    std::shared_ptr<ScreenCapture> facility;
    if (auto window = std::dynamic_pointer_cast<MacOSWindow>(captureSource); window && window->nativeType) {
        facility = window->nativeType->facility;
        filter = ContentFilter::forWindow(window->windowID);
    } else if (auto display = std::dynamic_pointer_cast<MacOSDisplay>(captureSource);
               display && display->nativeType && display->scContent) {
        facility = display->nativeType->facility;
        const auto& content = *display->scContent;
        // Every application of the snapshot, less this one unless asked for (no bundle identifier:
        // nobody is left out).
        const std::optional<std::string> current = facility->currentApplicationIdentifier();
        std::vector<int32_t> included;
        for (const auto& application : content.applications)
            if (options.includeCurrentApplication || !current || application.bundleIdentifier != *current)
                included.push_back(application.processId);
        std::vector<uint32_t> excepted;
        for (const auto& window : content.windows)
            if (std::find(options.excludeWindowIDs.begin(), options.excludeWindowIDs.end(), window.windowId)
                != options.excludeWindowIDs.end())
                excepted.push_back(window.windowId);
        filter = ContentFilter::forDisplayIncluding(
            display->displayID, std::move(included), std::move(excepted));
    }
    if (!filter || !facility) {
        PARLANE_LOG_ERROR(kMacosScreenCapturerLog, "Unable to find that screen or window on the X server");
        throw ParlaneError(ParlaneErrorType::invalidState, "Unable to find that screen or window on the X server");
    }

    if (options.fps <= 0 || options.fps > std::numeric_limits<int32_t>::max())
        throw ParlaneError(
            ParlaneErrorType::invalidState, "Invalid frame rate: " + std::to_string(options.fps));

    // Twice the main display's size, whatever the source: the frame step cuts the content out of
    // each picture by the rectangle and scale that come with it.
    const auto mainSize = facility->displayPixelSize(facility->mainDisplayId())
                              .value_or(std::pair<int64_t, int64_t> { 0, 0 });
    StreamConfiguration configuration;
    configuration.width = int(std::clamp<int64_t>(2 * mainSize.first, 0, 16384));
    configuration.height = int(std::clamp<int64_t>(2 * mainSize.second, 0, 16384));
    configuration.scalesToFit = false;
    configuration.minimumFrameInterval = std::chrono::nanoseconds(1'000'000'000LL / options.fps);
    configuration.queueDepth = 5;
    configuration.pixelFormat = kovra::platform::PixelFormat::Nv12Video;
    configuration.showsCursor = options.showCursor;
    configuration.capturesAudio = options.appAudio;

    std::weak_ptr<MacOSScreenCapturer> weak
        = std::static_pointer_cast<MacOSScreenCapturer>(shared_from_this());
    std::shared_ptr<kovra::platform::ScreenCaptureStream> stream
        = facility->createStream(*filter, configuration, [weak](const CaptureError& error) {
              if (auto self = weak.lock())
                  self->streamDidStopWithError(error);
          });
    auto handler = [weak](const CaptureSample& sample, StreamOutputType type) {
        if (auto self = weak.lock())
            self->stream(sample, type);
    };
    stream->addOutput(StreamOutputType::screen, handler);
    stream->addOutput(StreamOutputType::audio, handler);
    stream->start();
    _screenCapturerState.mutate([&](State& state) { state.scStream = stream; });
    co_return true;
}

QCoro::Task<bool> MacOSScreenCapturer::stopCapture()
{
    auto base = VideoCapturer::stopCapture();
    const bool didStop = co_await base;
    if (!didStop)
        co_return false;
    auto stream = _screenCapturerState.get(&State::scStream);
    if (!stream)
        throw ParlaneError(ParlaneErrorType::invalidState, "no capture stream");
    std::shared_ptr<FrameResender> resender;
    _screenCapturerState.mutate([&](State& state) { resender = std::move(state.resendTimer); });
    if (resender)
        resender->cancel();
    stream->stop();
    stream->removeOutput(StreamOutputType::screen);
    _screenCapturerState.mutate([&](State& state) { state.scStream.reset(); });
    co_return true;
}

void MacOSScreenCapturer::stream(const CaptureSample& sample, StreamOutputType type)
{
    if (captureState() != CapturerState::started) {
        PARLANE_LOG_DEBUG(kMacosScreenCapturerLog, "Skipping capture since captureState is not started");
        return;
    }
    if (!sample.isValid)
        return;
    if (type == StreamOutputType::audio) {
        // Application audio joins the microphone mix (the mixer logs and drops it while no engine runs).
        if (!sample.audioBuffer) {
            droppedAudio_.fetch_add(1);
            return;
        }
        if (auto mixer = appAudioMixer())
            mixer->capture(*sample.audioBuffer);
        return;
    }
    if (type != StreamOutputType::screen || !sample.info)
        return;
    const auto& info = *sample.info;
    if (info.status != FrameStatus::complete)
        return;
    if (!std::isfinite(info.scaleFactor))
        return;

    std::weak_ptr<MacOSScreenCapturer> weak
        = std::static_pointer_cast<MacOSScreenCapturer>(shared_from_this());
    std::shared_ptr<FrameResender> resender = _screenCapturerState.mutate([&](State& state) {
        if (!state.resendTimer)
            state.resendTimer = std::make_shared<FrameResender>([weak] {
                auto self = weak.lock();
                if (!self)
                    return false;
                self->_capturePreviousFrame();
                return true;
            });
        return state.resendTimer;
    });
    resender->restart();
    capture(sample, info.contentRect, info.scaleFactor);
}

void MacOSScreenCapturer::capture(
    const CaptureSample& sample, const kovra::platform::CaptureRect& contentRect, double scaleFactor)
{
    if (!sample.imageBuffer)
        return;
    const auto geometry = screenFrameGeometry(contentRect, scaleFactor, options.dimensions);
    if (!geometry)
        return;
    // The content can lie partly outside the picture only when the facts are wrong: cut to the picture.
    kovra::platform::PixelRect crop = geometry->crop;
    crop.width = std::min(crop.width, sample.imageBuffer->width() - std::max(crop.x, 0));
    crop.height = std::min(crop.height, sample.imageBuffer->height() - std::max(crop.y, 0));
    auto buffer = CroppedFrameBuffer::create(
        sample.imageBuffer, crop, geometry->target.width, geometry->target.height);
    if (!buffer)
        return;
    const kovra::webrtc::VideoFrame frame(
        buffer, kovra::webrtc::VideoRotation::rotation0, sample.presentationTimeNs);
    _screenCapturerState.mutate([&](State& state) { state.lastFrame = frame; });
    _process(frame, nullptr, AnyVideoCaptureOptions(options));
}

void MacOSScreenCapturer::_capturePreviousFrame()
{
    if (captureState() != CapturerState::started) {
        PARLANE_LOG_WARNING(
            kMacosScreenCapturerLog, "CaptureState is not started, resend timer should not trigger.");
        return;
    }
    const auto last = _screenCapturerState.get(&State::lastFrame);
    if (!last)
        return;
    const kovra::webrtc::VideoFrame frame(last->buffer(), last->rotation(), createTimeStampNs());
    _process(frame, nullptr, AnyVideoCaptureOptions(options));
}

void MacOSScreenCapturer::streamDidStopWithError(const CaptureError& error)
{
    PARLANE_LOG_ERROR(kMacosScreenCapturerLog, std::string("Stream stopped with error: ") + error.what());
    std::weak_ptr<MacOSScreenCapturer> weak
        = std::static_pointer_cast<MacOSScreenCapturer>(shared_from_this());
    Executor::main().post([weak] {
        discarding([weak](CancelToken) -> QCoro::Task<void> {
            if (auto self = weak.lock()) {
                auto stop = self->stopCapture();
                co_await stop;
            }
        });
    });
}

std::shared_ptr<LocalVideoTrack> createMacOSScreenShareTrack(std::string name,
    std::shared_ptr<MacOSScreenCaptureSource> source, ScreenShareCaptureOptions options,
    bool reportStatistics)
{
    auto videoSource = std::make_shared<kovra::webrtc::VideoSource>(true);
    auto capturer = std::make_shared<MacOSScreenCapturer>(videoSource, std::move(source), std::move(options));
    return std::make_shared<LocalVideoTrack>(std::move(name), Track::Source::screenShareVideo,
        std::move(capturer), std::move(videoSource), reportStatistics);
}

void MacOSScreenCapturer::startCaptureWith(std::function<void(bool, std::exception_ptr)> completion)
{
    auto self = std::static_pointer_cast<MacOSScreenCapturer>(shared_from_this());
    runWithCompletion([self] { return self->startCapture(); }, std::move(completion));
}

void MacOSScreenCapturer::stopCaptureWith(std::function<void(bool, std::exception_ptr)> completion)
{
    auto self = std::static_pointer_cast<MacOSScreenCapturer>(shared_from_this());
    runWithCompletion([self] { return self->stopCapture(); }, std::move(completion));
}

} // namespace parlane
