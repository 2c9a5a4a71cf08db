#pragma once
// Captures the application's own content (its windows, through the platform's AppScreenRecorder)
// and feeds the pictures into the capturer base's frame path. All in-app capturers drive the one
// shared recorder. Start and stop on the main thread.

#include "parlane/track/video_capturer.h"
#include "parlane/types/video_options.h"

#include <exception>
#include <functional>
#include <memory>

namespace kovra::platform {
class AppScreenRecorder;
}

namespace parlane {

class LocalVideoTrack;

class InAppScreenCapturer : public VideoCapturer {
public:
    // `recorder` null takes the shared one. Create with std::make_shared.
    InAppScreenCapturer(std::weak_ptr<kovra::webrtc::VideoSource> delegate, ScreenShareCaptureOptions options,
        kovra::platform::AppScreenRecorder* recorder = nullptr);

    // The first start starts the recorder and passes on its failure; the last stop stops it.
    QCoro::Task<bool> startCapture() override;
    QCoro::Task<bool> stopCapture() override;
    // Completion forms: run the operation and call back once, later, with the result or the error.
    void startCaptureWith(std::function<void(bool, std::exception_ptr)> completion);
    void stopCaptureWith(std::function<void(bool, std::exception_ptr)> completion);

    const ScreenShareCaptureOptions options;

private:
    kovra::platform::AppScreenRecorder& recorder_;
};

// A track of the application's own content: a screen-cast source, an in-app capturer, source kind
// screenShareVideo.
std::shared_ptr<LocalVideoTrack> createInAppScreenShareTrack(
    std::string name, ScreenShareCaptureOptions options = {}, bool reportStatistics = false);

} // namespace parlane
