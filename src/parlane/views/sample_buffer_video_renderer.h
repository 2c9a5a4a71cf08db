// The painted renderer every remote picture goes through: frames from any thread are handed to a
// widget on the main thread, which shows them with the frame's rotation and an optional mirror, and
// a process-wide probe times each frame's arrival and hand-over to the screen. Decoded YUV pictures
// are converted to BGRA only when painted.
#pragma once

#include "parlane/types/video_frame.h"
#include "parlane/views/native_view.h"
#include "platform/pixel_buffer.h"
#include "webrtc/media_stream_track.h"

#include <QImage>
#include <QTransform>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace parlane {

/// Views that can show their picture flipped left to right.
class Mirrorable {
public:
    virtual ~Mirrorable() = default;
    virtual void setIsMirrored(bool isMirrored) = 0;
};

/// A renderer placed inside a video view: the widget (main thread) plus a frame sink that any
/// thread may call and that outlives the widget (frames for a gone widget are dropped).
class RendererView : public NativeView, public Mirrorable {
public:
    using NativeView::NativeView;
    virtual std::shared_ptr<kovra::webrtc::VideoRenderer> frameSink() const = 0;
};

/// Two optional process-wide hooks timing a frame from its arrival at a renderer to its hand-over
/// to the screen, paired by the frame's timestamp. Set them before frames flow; each must be safe
/// to call from any thread.
struct KovraPresentProbe {
    using Arrive = std::function<void(std::int64_t key, double at)>;
    using Enqueue = std::function<void(std::int64_t key, double at, bool ready)>;
    static void setOnArrive(Arrive hook);
    static void setOnEnqueue(Enqueue hook);
    /// Seconds of the monotonic clock, the time base of both hooks.
    static double mediaTime();
};

class SampleBufferVideoRenderer : public RendererView {
public:
    /// Frames waiting for the main thread at most: a newer frame replaces the oldest waiting one,
    /// so a stalled main thread holds a bounded number of pictures (and decoder buffers).
    static constexpr int maxPendingFrames = 2;

    struct Counters {
        std::uint64_t arrived = 0; ///< frames handed in (absent ones aside)
        std::uint64_t enqueued = 0; ///< frames handed to the screen
        std::uint64_t dropped = 0; ///< replaced while waiting for the main thread
        std::uint64_t painted = 0; ///< paint passes that showed a picture
        std::uint64_t converted = 0; ///< YUV pictures turned into BGRA for the screen
    };

    explicit SampleBufferVideoRenderer(QWidget* parent = nullptr);
    ~SampleBufferVideoRenderer() override;

    /// One frame, from any thread (the same as frameSink()->renderFrame).
    void renderFrame(const kovra::webrtc::VideoFrame& frame);
    std::shared_ptr<kovra::webrtc::VideoRenderer> frameSink() const override;

    void setIsMirrored(bool isMirrored) override;
    bool isMirrored() const;
    VideoRotation videoRotation() const;
    /// The picture's transform: the rotation, then the mirror.
    QTransform layerTransform() const;
    void performLayout() override;

    /// The picture handed to the screen last as BGRA, converted now if no paint has yet (null
    /// before the first one).
    const QImage& displayedImage() const;
    Counters counters() const;
    /// Called on the main thread after each paint that showed a picture, with its frame timestamp.
    void setOnPainted(std::function<void(std::int64_t key)> hook) { onPainted_ = std::move(hook); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Core;
    friend struct Core;
    void enqueue(kovra::platform::PixelBuffer::Ptr picture, std::int64_t key, bool rotationChanged);

    std::shared_ptr<Core> core_;
    kovra::platform::PixelBuffer::Ptr shownPicture_; // as it came: BGRA or YUV
    mutable QImage shown_; // shownPicture_ as BGRA, made on its first paint
    mutable kovra::platform::PixelBufferPool::Ptr bgraPool_;
    std::int64_t shownKey_ = 0;
    bool awaitingPaint_ = false;
    QTransform transform_;
    std::function<void(std::int64_t)> onPainted_;
};

} // namespace parlane
