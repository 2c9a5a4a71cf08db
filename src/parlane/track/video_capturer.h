// VideoCapturer: the base of every video capturer. It counts starts and stops, follows the size of
// the delivered frames (with an awaitable first size), fans capturer events out to its delegates and
// hands each frame to the WebRTC video source of its track: directly on the producer's thread, or
// through its processing queue when a processor or a local renderer needs it.
#pragma once

#include "parlane/support/async_completer.h"
#include "parlane/support/multicast_delegate.h"
#include "parlane/support/serial_queue.h"
#include "parlane/support/state_sync.h"
#include "parlane/track/video_renderer.h"
#include "parlane/types/dimensions.h"
#include "parlane/types/video_frame.h"
#include "platform/pixel_buffer.h"
#include "platform/screen_capture.h"
#include "webrtc/media_stream_track.h"
#include "webrtc/video_frame.h"

#include <qcoro/qcorotask.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>

namespace parlane {

class VideoCapturer;

/// Whether a capturer has starts not yet matched by stops.
enum class VideoCapturerState : int { stopped = 0, started = 1 };

/// Capturer events; both optional. Called later on the delegate list's own queue.
class VideoCapturerDelegate {
public:
    virtual ~VideoCapturerDelegate() = default;
    virtual void capturerDidUpdateDimensions(VideoCapturer& capturer, std::optional<Dimensions> dimensions)
    {
        (void)capturer, (void)dimensions;
    }
    virtual void capturerDidUpdateState(VideoCapturer& capturer, VideoCapturerState state)
    {
        (void)capturer, (void)state;
    }
};

/// Turns a frame into another one before delivery; no frame drops it.
class VideoProcessor {
public:
    virtual ~VideoProcessor() = default;
    virtual std::optional<VideoFrame> process(const VideoFrame& frame) = 0;
};

/// Base of every video capturer. Create with std::make_shared (work items hold it weakly). The frame
/// entries may be called from any thread; everything else too.
class VideoCapturer : public std::enable_shared_from_this<VideoCapturer>,
                      public MulticastDelegateProtocol<VideoCapturerDelegate> {
public:
    using CapturerState = VideoCapturerState;

    struct State {
        /// Starts not yet matched by stops; never negative.
        std::int64_t startStopCounter = 0;
        /// Size of the last delivered frame, as displayed (rotation applied).
        std::optional<Dimensions> dimensions;
        /// Applied on the processing-queue path; not kept alive by the capturer.
        std::weak_ptr<VideoProcessor> processor;
        bool isFrameProcessingBusy = false;
        /// Whether the dimensions completer holds the current size: a stop resets it, and the next
        /// frame resolves it again even when its size is unchanged.
        bool dimensionsResolved = false;
    };

    /// `delegate` is the video source that receives the frames (held weakly).
    explicit VideoCapturer(
        std::weak_ptr<kovra::webrtc::VideoSource> delegate, std::weak_ptr<VideoProcessor> processor = {});
    virtual ~VideoCapturer();
    VideoCapturer(const VideoCapturer&) = delete;
    VideoCapturer& operator=(const VideoCapturer&) = delete;

    std::optional<Dimensions> dimensions() const;
    std::shared_ptr<VideoProcessor> processor() const;
    void setProcessor(std::weak_ptr<VideoProcessor> processor);
    /// `started` while the start count is not zero.
    CapturerState captureState() const;
    /// Records the size of the delivered frames; a change notifies the delegates and resolves (or, for
    /// none, resets) the dimensions completer, which the first frame after a stop resolves again.
    virtual void setDimensions(std::optional<Dimensions> dimensions);

    /// Adds a start; true when the count went from 0 to 1 (then `started` is reported).
    virtual QCoro::Task<bool> startCapture();
    /// Takes a start back; true when the count came to 0 (then `stopped` is reported and the
    /// dimensions completer reset). With no starts it changes nothing and returns false.
    virtual QCoro::Task<bool> stopCapture();
    /// stopCapture() then startCapture() (subclass overrides run); the start's result.
    QCoro::Task<bool> restartCapture();

    MulticastDelegate<VideoCapturerDelegate>& delegates() { return delegates_; }
    MulticastDelegate<VideoRenderer>& rendererDelegates() { return rendererDelegates_; }
    /// Resolved with the first delivered size; waiters fail when the last stop resets it. Wait on it
    /// from a thread that runs a Qt event loop.
    AsyncCompleter<Dimensions>& dimensionsCompleter() { return dimensionsCompleter_; }

    void add(const std::shared_ptr<VideoCapturerDelegate>& delegate) override { delegates_.add(delegate); }
    void remove(const std::shared_ptr<VideoCapturerDelegate>& delegate) override
    {
        delegates_.remove(delegate);
    }
    void removeAllDelegates() override { delegates_.removeAllDelegates(); }

    /// Monotonic time since boot in nanoseconds, for producers without their own timestamps.
    static std::int64_t createTimeStampNs();
    /// Pixel formats the WebRTC frame buffers can show as they are (computed once).
    static const std::set<std::uint32_t>& supportedPixelFormats();

    /// Sample-buffer entry: a capture sample (its picture and presentation time), with the
    /// orientation code that came with it, if any (6/7 → 270°, 5/8 → 90°, 1–4 → 0°).
    void capture(const kovra::platform::CaptureSample& sampleBuffer, const AnyVideoCaptureOptions& options,
        std::optional<int> orientation = std::nullopt);
    /// Pixel-buffer entry: the buffer is wrapped, never copied or scaled. Unsupported formats and
    /// sides below 16 are logged and dropped.
    void capture(kovra::platform::PixelBuffer::Ptr pixelBuffer, std::int64_t timeStampNs,
        VideoRotation rotation, const AnyVideoCaptureOptions& options);

    /// Every frame that enters the per-frame step (also one dropped later) is marked for the encoder
    /// latency probe when it is on. An installed hook takes the place of that mark (null restores it).
    using CaptureProbeHook
        = void (*)(const kovra::platform::PixelBuffer::Ptr& pixelBuffer, std::int64_t captureStampNs);
    static void setCaptureProbeHook(CaptureProbeHook hook);

    /// The per-frame step (also for subclasses that receive ready WebRTC frames).
    void _process(const kovra::webrtc::VideoFrame& frame, std::shared_ptr<const CaptureDevice> device,
        const AnyVideoCaptureOptions& options);

protected:
    std::shared_ptr<kovra::webrtc::VideoSource> delegate() const;
    void setDelegate(std::weak_ptr<kovra::webrtc::VideoSource> delegate);

private:
    static std::atomic<CaptureProbeHook>& captureProbeHook();
    void processOnQueue(const kovra::webrtc::VideoFrame& frame,
        const std::shared_ptr<const CaptureDevice>& device, const AnyVideoCaptureOptions& options);

    MulticastDelegate<VideoCapturerDelegate> delegates_ { "VideoCapturerDelegate" };
    MulticastDelegate<VideoRenderer> rendererDelegates_ { "VideoCapturerRendererDelegate" };
    SerialQueue processingQueue_ { "parlane.videocapturer.processing" };
    StateSync<std::weak_ptr<kovra::webrtc::VideoSource>> delegate_;
    AsyncCompleter<Dimensions> dimensionsCompleter_ { "Dimensions", 10.0 };

public:
    StateSync<State> _state;
};

/// Displayed size of a WebRTC frame: width and height, swapped for 90° and 270°.
Dimensions displayedDimensions(const kovra::webrtc::VideoFrame& frame);

/// The rotation an orientation code gives (none for codes outside 1–8).
std::optional<VideoRotation> rotationForOrientation(std::optional<int> orientation);

} // namespace parlane
