#pragma once
// The client's own screen capturer: captures one listed display or window through the platform's
// ScreenCapture facility, cuts each complete picture to its content and scales it to the requested
// size (without copying: the frame carries the crop), and while the screen is still resends the last
// frame every second.

#include "parlane/track/capturers/frame_resender.h"
#include "parlane/track/capturers/macos_screen_capture_source.h"
#include "parlane/track/video_capturer.h"
#include "parlane/types/video_options.h"
#include "platform/screen_capture.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace parlane {

class LocalVideoTrack;
class MixerEngineObserver;

// Where a complete picture's content lies and what size its frame gets: the crop in picture pixels
// (content rectangle × scale, size rounded down, origin truncated) and the target (the longer side
// fitted to the larger requested side, made encode-safe). Nothing for values that do not fit.
struct ScreenFrameGeometry {
    kovra::platform::PixelRect crop;
    Dimensions target;
    bool operator==(const ScreenFrameGeometry&) const = default;
};
std::optional<ScreenFrameGeometry> screenFrameGeometry(
    const kovra::platform::CaptureRect& contentRect, double scaleFactor, Dimensions requested);

class MacOSScreenCapturer : public VideoCapturer, public MacOSScreenCaptureListing {
public:
    struct State {
        std::shared_ptr<kovra::platform::ScreenCaptureStream> scStream;
        std::optional<kovra::webrtc::VideoFrame> lastFrame;
        std::shared_ptr<FrameResender> resendTimer;
    };

    // `delegate`: the video source that receives the frames. Create with std::make_shared.
    MacOSScreenCapturer(std::weak_ptr<kovra::webrtc::VideoSource> delegate,
        std::shared_ptr<MacOSScreenCaptureSource> captureSource, ScreenShareCaptureOptions options);
    ~MacOSScreenCapturer() override;

    // The first start builds and starts a stream of the source; ParlaneError invalidState
    // "No capture source" or "Unable to find that screen or window on the X server" for sources it cannot
    // capture; the platform's CaptureError when the stream does not start.
    QCoro::Task<bool> startCapture() override;
    // The last stop stops the stream; invalidState "no capture stream" when a failed start left none.
    QCoro::Task<bool> stopCapture() override;
    // Completion forms: run the operation and call back once, later, with the result or the error.
    void startCaptureWith(std::function<void(bool, std::exception_ptr)> completion);
    void stopCaptureWith(std::function<void(bool, std::exception_ptr)> completion);

    // Stream output: a sample of the stream (stream thread).
    void stream(const kovra::platform::CaptureSample& sample, kovra::platform::StreamOutputType type);
    // Stream delegate: the system ended the stream; the capturer stops itself.
    void streamDidStopWithError(const kovra::platform::CaptureError& error);

    using VideoCapturer::capture;
    // Builds the frame of a complete sample and delivers it.
    virtual void capture(const kovra::platform::CaptureSample& sample,
        const kovra::platform::CaptureRect& contentRect, double scaleFactor);

    const std::shared_ptr<MacOSScreenCaptureSource> captureSource;
    const ScreenShareCaptureOptions options;
    StateSync<State> _screenCapturerState;

    // Audio samples dropped because they carried no PCM buffer.
    uint64_t droppedAudioSamples() const;
    // Where application audio goes: the shared audio manager's mixer unless set (tests).
    void setAppAudioMixer(std::shared_ptr<MixerEngineObserver> mixer);

private:
    void _capturePreviousFrame();
    std::shared_ptr<MixerEngineObserver> appAudioMixer();
    std::atomic<uint64_t> droppedAudio_ { 0 };
    std::mutex mixerMutex_;
    std::shared_ptr<MixerEngineObserver> appAudioMixer_;
};

// A track fed by a screen capturer of `source`: a screen-cast video source, the capturer, and a
// track of source kind screenShareVideo.
std::shared_ptr<LocalVideoTrack> createMacOSScreenShareTrack(std::string name,
    std::shared_ptr<MacOSScreenCaptureSource> source, ScreenShareCaptureOptions options = {},
    bool reportStatistics = false);

} // namespace parlane
