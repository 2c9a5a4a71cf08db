#include "parlane/views/declarative/video_view_wrapper.h"

#include <QCoreApplication>
#include <QPointer>

namespace parlane {

void VideoViewDelegateReceiver::videoViewDidUpdateIsRendering(VideoView&, bool isRendering)
{
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    // The binding belongs to the main thread; the receiver may be gone by then.
    std::weak_ptr<VideoViewDelegateReceiver> weak = weak_from_this();
    QMetaObject::invokeMethod(
        app,
        [weak, isRendering] {
            if (auto receiver = weak.lock())
                receiver->write(isRendering);
        },
        Qt::QueuedConnection);
}

VideoViewWrapper::VideoViewWrapper(std::shared_ptr<Track> track, VideoView::LayoutMode layoutMode,
    VideoView::MirrorMode mirrorMode, VideoView::RenderMode renderMode,
    std::optional<VideoRotation> rotationOverride, VideoView::PinchToZoomOptions pinch, bool isDebugMode,
    std::optional<Binding> isRendering)
    : track(std::move(track))
    , layoutMode(layoutMode)
    , mirrorMode(mirrorMode)
    , renderMode(renderMode)
    , rotationOverride(rotationOverride)
    , pinchToZoomOptions(pinch)
    , isDebugMode(isDebugMode)
    , videoViewDelegateReceiver(
          std::make_shared<VideoViewDelegateReceiver>(isRendering.value_or(Binding::constantFalse())))
{
}

VideoView* VideoViewWrapper::makeView(QWidget* parent)
{
    auto* view = new VideoView(parent);
    updateView(*view);
    return view;
}

void VideoViewWrapper::updateView(VideoView& view)
{
    view.setTrack(track);
    view.setLayoutMode(layoutMode);
    view.setMirrorMode(mirrorMode);
    view.setRenderMode(renderMode);
    view.setRotationOverride(rotationOverride);
    view.setPinchToZoomOptions(pinchToZoomOptions);
    view.setIsDebugMode(isDebugMode);
    QMetaObject::invokeMethod(
        &view,
        [view = QPointer<VideoView>(&view), receiver = videoViewDelegateReceiver] {
            if (!view)
                return;
            view->add(std::shared_ptr<VideoViewDelegate>(receiver));
            receiver->write(view->isRendering());
        },
        Qt::QueuedConnection);
}

} // namespace parlane
