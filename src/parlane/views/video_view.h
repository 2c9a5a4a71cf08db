// VideoView: shows one video track. Every changeable fact lives in one state record; one reaction
// handler, run after each change, decides what to re-register, rebuild, lay out and report.
// The track feeds frames through a shared sink the view detaches when it goes, so a frame thread
// never calls into a destroyed view; registrations run on one serial queue per view, in order.
#pragma once

#include "parlane/support/multicast_delegate.h"
#include "parlane/support/serial_queue.h"
#include "parlane/support/state_sync.h"
#include "parlane/track/track.h"
#include "parlane/track/video_renderer.h"
#include "parlane/views/sample_buffer_video_renderer.h"

#include <QPointer>
#include <QSizeF>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace parlane {

class VideoView;

/// Told of a view's size and rendering status, on the delegate queue (not the main thread).
class VideoViewDelegate {
public:
    virtual ~VideoViewDelegate() = default;
    virtual void videoViewDidUpdateSize(VideoView& view, QSizeF size) { (void)view, (void)size; }
    virtual void videoViewDidUpdateIsRendering(VideoView& view, bool isRendering)
    {
        (void)view, (void)isRendering;
    }
};

class VideoView : public NativeView, public MulticastDelegateProtocol<VideoViewDelegate> {
public:
    /// `actual`: the picture at its own size, centred (what does not fit is cut off).
    enum class LayoutMode : int { fit = 0, fill = 1, actual = 2 };
    enum class MirrorMode : int { auto_ = 0, off = 1, on = 2 };
    /// Every mode shows frames through the painted renderer; the value only picks its log line.
    enum class RenderMode : int { auto_ = 0, metal = 1, sampleBuffer = 2 };
    enum class RenderTarget { primary, secondary };

    /// Density used for adaptive-stream sizes: the screen's own (auto) or a fixed one.
    struct AdaptiveStreamPixelDensity {
        std::optional<double> fixedDensity;
        static constexpr double maxDensity = 3.0;
        static AdaptiveStreamPixelDensity automatic() { return {}; }
        static AdaptiveStreamPixelDensity fixed(double density) { return { density }; }
        bool operator==(const AdaptiveStreamPixelDensity&) const = default;
    };

    /// Stored only; nothing on this platform zooms.
    struct PinchToZoomOptions {
        int rawValue = 0;
        static constexpr int zoomIn = 1, zoomOut = 2, resetOnRelease = 4;
        bool contains(int option) const { return (rawValue & option) != 0; }
        bool isEnabled() const { return contains(zoomIn) || contains(zoomOut); }
        bool operator==(const PinchToZoomOptions&) const = default;
    };

    struct State {
        std::weak_ptr<Track> track;
        bool isEnabled = true;
        bool isHidden = false;
        QSizeF viewSize;
        std::optional<QSizeF> rendererSize;
        bool didLayout = false;
        LayoutMode layoutMode = LayoutMode::fill;
        MirrorMode mirrorMode = MirrorMode::auto_;
        RenderMode renderMode = RenderMode::auto_;
        std::optional<VideoRotation> rotationOverride;
        AdaptiveStreamPixelDensity adaptiveStreamPixelDensity;
        double screenScale = 1.0;
        bool isDebugMode = false;
        std::optional<std::chrono::steady_clock::time_point> renderDate;
        bool didRenderFirstFrame = false;
        bool isRendering = false;
        RenderTarget renderTarget = RenderTarget::primary;
        bool isSwapping = false;
        int remainingRenderCountBeforeSwap = 0;
        int transitionMode = 1; ///< 0, 1 or 2; only 0 delays a swap by three frames
        double transitionDuration = 0.3;
        PinchToZoomOptions pinchToZoomOptions;
        AnyVideoCaptureOptions captureOptions;
        std::optional<CaptureDevice> captureDevice;

        /// Track present, enabled and not hidden.
        bool isRenderable() const { return !track.expired() && isEnabled && !isHidden; }
    };

    explicit VideoView(QWidget* parent = nullptr);
    ~VideoView() override;

    LayoutMode layoutMode() const;
    void setLayoutMode(LayoutMode mode);
    MirrorMode mirrorMode() const;
    void setMirrorMode(MirrorMode mode);
    RenderMode renderMode() const;
    void setRenderMode(RenderMode mode);
    std::optional<VideoRotation> rotationOverride() const;
    void setRotationOverride(std::optional<VideoRotation> rotation);
    AdaptiveStreamPixelDensity adaptiveStreamPixelDensity() const;
    void setAdaptiveStreamPixelDensity(AdaptiveStreamPixelDensity density);
    /// The track shown (absent once it is gone); the view never keeps it alive. A new track, or
    /// none, leaves the last picture on screen until the next track's first frame replaces it.
    std::shared_ptr<Track> track() const;
    void setTrack(const std::shared_ptr<Track>& track);
    bool isEnabled() const;
    void setIsEnabled(bool enabled);
    /// The stored hidden flag; the widget's own one follows on the main loop.
    bool isHiddenState() const;
    void setIsHidden(bool hidden);
    int transitionMode() const;
    void setTransitionMode(int mode);
    double transitionDuration() const;
    void setTransitionDuration(double seconds);
    bool isPinchToZoomEnabled() const;
    void setIsPinchToZoomEnabled(bool enabled);
    bool isAutoZoomResetEnabled() const;
    void setIsAutoZoomResetEnabled(bool enabled);
    PinchToZoomOptions pinchToZoomOptions() const;
    void setPinchToZoomOptions(PinchToZoomOptions options);
    bool isDebugMode() const;
    void setIsDebugMode(bool debug);
    bool isRendering() const;
    bool didRenderFirstFrame() const;
    State state() const { return _state.copy(); }

    /// The renderer on screen when it is the painted one (the display surface others read).
    SampleBufferVideoRenderer* sampleBufferRenderer() const;
    /// The incoming renderer while a swap is prepared.
    RendererView* secondaryRenderer() const { return secondary_.data(); }

    /// What the track registers: forwards frames and sizes to this view while it lives.
    std::shared_ptr<VideoRenderer> renderer() const;
    bool isAdaptiveStreamEnabled() const;
    QSizeF adaptiveStreamSize() const;

    void add(const std::shared_ptr<VideoViewDelegate>& delegate) override { delegates_.add(delegate); }
    void remove(const std::shared_ptr<VideoViewDelegate>& delegate) override { delegates_.remove(delegate); }
    void removeAllDelegates() override { delegates_.removeAllDelegates(); }
    /// Waits until delegate calls made so far have run (tests).
    void flushDelegates() { delegates_.flush(); }
    /// Waits until registrations queued so far have run (tests).
    void flushRegistrations()
    {
        registrationQueue_.sync([] {});
    }

    void performLayout() override;
    double currentScreenScale() const;
    /// The text of the debug overlay (nine lines).
    std::string debugText(const State& copy) const;
    /// "VideoView(track: <track>)".
    std::string description() const;

    /// The renderer rectangle for a picture in a view (centred; fill overflows, fit fits, actual
    /// keeps the picture's size). Pure.
    static QRectF rendererRect(QSizeF view, QSizeF picture, LayoutMode mode);

private:
    class Sink;
    friend class Sink;

    void onStateDidMutate(const State& newState, const State& oldState);
    void rebuildRenderer(
        const State& state, bool trackChanged, bool renderableChanged, bool renderModeChanged);
    RendererView* recreatePrimaryRenderer(RenderMode mode);
    static RendererView* createNativeRendererView(RenderMode mode);
    RendererView* ensureSecondaryRenderer();
    void swapRendererViews();
    /// Whether the renderer on screen has a picture.
    bool showsPicture() const;
    /// A track change while a picture shows: it stays until the new track's first frame (the
    /// track's cached one at once) is on a renderer swapped in for it; with no track it stays.
    void holdPictureForNextTrack(const State& state);
    /// Brings the incoming renderer to the front once the frame handed to it is drawn (once per swap).
    void swapOnceDrawn();
    void setPrimary(RendererView* view);
    void setSecondary(RendererView* view);
    static void discard(RendererView* view);
    bool shouldMirror() const;
    void onRenderTimer();
    void onFpsTimer();
    // Frame thread, with the sink's lock held (so the view is alive).
    void renderFromTrack(
        const VideoFrame& frame, const CaptureDevice* device, const AnyVideoCaptureOptions* options);
    void setSizeFromTrack(QSizeF size);
    void onMain(std::function<void()> work);

    MulticastDelegate<VideoViewDelegate> delegates_ { "VideoViewDelegate" };
    StateSync<State> _state;
    QPointer<RendererView> primary_;
    QPointer<RendererView> secondary_;
    // What the frame thread reads: the renderers' sinks, swapped atomically with the widgets.
    std::atomic<std::shared_ptr<kovra::webrtc::VideoRenderer>> primarySink_;
    std::atomic<std::shared_ptr<kovra::webrtc::VideoRenderer>> secondarySink_;
    QPointer<TextView> debugTextView_;
    QTimer renderTimer_;
    QTimer fpsTimer_;
    int currentFPS_ = 0;
    std::atomic<int> frameCount_ { 0 }; // counted on the frame thread, no task per frame
    std::shared_ptr<Sink> sink_;
    SerialQueue registrationQueue_ { "VideoView.registration" };
};

} // namespace parlane
