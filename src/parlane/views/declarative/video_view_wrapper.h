// Pieces for screens built declaratively: a value record that makes and refreshes a VideoView
// for a track, and the listener that writes the view's rendering status into a caller's binding.
#pragma once

#include "parlane/views/video_view.h"

#include <functional>
#include <memory>

namespace parlane {

/// A two-way reference to a bool owned by the caller.
struct Binding {
    std::function<bool()> get;
    std::function<void(bool)> set;
    /// Reads false and ignores writes.
    static Binding constantFalse()
    {
        return { [] { return false; }, [](bool) {} };
    }
};

/// Writes the view's rendering status into its binding, on the main thread.
/// Make with make_shared.
class VideoViewDelegateReceiver : public VideoViewDelegate,
                                  public std::enable_shared_from_this<VideoViewDelegateReceiver> {
public:
    explicit VideoViewDelegateReceiver(Binding isRendering)
        : isRendering_(std::move(isRendering))
    {
    }
    void videoViewDidUpdateIsRendering(VideoView& view, bool isRendering) override;
    /// Main thread.
    void write(bool isRendering) { isRendering_.set(isRendering); }

private:
    Binding isRendering_;
};

struct VideoViewWrapper : NativeViewRepresentable<VideoView> {
    std::shared_ptr<Track> track;
    VideoView::LayoutMode layoutMode = VideoView::LayoutMode::fill;
    VideoView::MirrorMode mirrorMode = VideoView::MirrorMode::auto_;
    VideoView::RenderMode renderMode = VideoView::RenderMode::auto_;
    std::optional<VideoRotation> rotationOverride;
    VideoView::PinchToZoomOptions pinchToZoomOptions;
    bool isDebugMode = false;
    std::shared_ptr<VideoViewDelegateReceiver> videoViewDelegateReceiver;

    /// An absent binding becomes one that reads false and ignores writes.
    VideoViewWrapper(std::shared_ptr<Track> track,
        VideoView::LayoutMode layoutMode = VideoView::LayoutMode::fill,
        VideoView::MirrorMode mirrorMode = VideoView::MirrorMode::auto_,
        VideoView::RenderMode renderMode = VideoView::RenderMode::auto_,
        std::optional<VideoRotation> rotationOverride = std::nullopt,
        VideoView::PinchToZoomOptions pinch = {}, bool isDebugMode = false,
        std::optional<Binding> isRendering = std::nullopt);

    VideoView* makeView(QWidget* parent) override;
    /// Hands the values to the view; then, on the main loop, adds the receiver as its delegate
    /// (once) and writes the view's current rendering status into the binding.
    void updateView(VideoView& view) override;
    /// Takes the track off the view.
    static void dismantleView(VideoView& view) { view.setTrack(nullptr); }
};

} // namespace parlane
