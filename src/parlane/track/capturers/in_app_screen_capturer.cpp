#include "parlane/track/capturers/in_app_screen_capturer.h"

#include "parlane/support/continuation.h"
#include "parlane/track/capturers/completion_form.h"
#include "parlane/track/local_video_track.h"
#include "platform/app_screen_recorder.h"

namespace parlane {

using kovra::platform::AppSample;
using kovra::platform::AppSampleType;
using kovra::platform::AppScreenRecorder;
using kovra::platform::CaptureError;

InAppScreenCapturer::InAppScreenCapturer(std::weak_ptr<kovra::webrtc::VideoSource> delegate,
    ScreenShareCaptureOptions options, AppScreenRecorder* recorder)
    : VideoCapturer(std::move(delegate))
    , options(std::move(options))
    , recorder_(recorder ? *recorder : AppScreenRecorder::shared())
{
}

QCoro::Task<bool> InAppScreenCapturer::startCapture()
{
    auto base = VideoCapturer::startCapture();
    const bool didStart = co_await base;
    if (!didStart)
        co_return false;
    std::weak_ptr<InAppScreenCapturer> weak
        = std::static_pointer_cast<InAppScreenCapturer>(shared_from_this());
    auto handler = [weak](const AppSample& sample, const std::optional<CaptureError>&) {
        // Video only; audio samples and per-sample errors are ignored.
        if (sample.type != AppSampleType::video || !sample.imageBuffer)
            return;
        if (auto self = weak.lock())
            self->capture(sample.imageBuffer, sample.presentationTimeNs, VideoRotation::_0,
                AnyVideoCaptureOptions(self->options));
    };
    AppScreenRecorder& recorder = recorder_;
    auto started
        = withContinuation<std::optional<CaptureError>>([&](Continuation<std::optional<CaptureError>> done) {
              recorder.startCapture(
                  handler, [done](const std::optional<CaptureError>& e) mutable { done.resume(e); });
          });
    const std::optional<CaptureError> error = co_await started;
    if (error)
        throw *error;
    co_return true;
}

QCoro::Task<bool> InAppScreenCapturer::stopCapture()
{
    auto base = VideoCapturer::stopCapture();
    const bool didStop = co_await base;
    if (didStop)
        recorder_.stopCapture();
    co_return didStop;
}

std::shared_ptr<LocalVideoTrack> createInAppScreenShareTrack(
    std::string name, ScreenShareCaptureOptions options, bool reportStatistics)
{
    auto videoSource = std::make_shared<kovra::webrtc::VideoSource>(true);
    auto capturer = std::make_shared<InAppScreenCapturer>(videoSource, std::move(options));
    return std::make_shared<LocalVideoTrack>(std::move(name), Track::Source::screenShareVideo,
        std::move(capturer), std::move(videoSource), reportStatistics);
}

void InAppScreenCapturer::startCaptureWith(std::function<void(bool, std::exception_ptr)> completion)
{
    auto self = std::static_pointer_cast<InAppScreenCapturer>(shared_from_this());
    runWithCompletion([self] { return self->startCapture(); }, std::move(completion));
}

void InAppScreenCapturer::stopCaptureWith(std::function<void(bool, std::exception_ptr)> completion)
{
    auto self = std::static_pointer_cast<InAppScreenCapturer>(shared_from_this());
    runWithCompletion([self] { return self->stopCapture(); }, std::move(completion));
}

} // namespace parlane
