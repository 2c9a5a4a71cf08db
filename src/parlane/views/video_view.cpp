#include "parlane/views/video_view.h"

#include "parlane/support/logger.h"
#include "platform/thread_handover.h"

#include <QLabel>
#include <QWindow>

#include <cmath>
#include <sstream>

namespace parlane {

namespace {

constexpr const char* kVideoViewLog = "VideoView";

const char* viewBoolText(bool value)
{
    return value ? "true" : "false";
}

bool sameViewTrack(const std::shared_ptr<Track>& a, const std::shared_ptr<Track>& b)
{
    if (!a || !b)
        return !a && !b;
    return a == b || a->isEqual(*b);
}

VideoTrackProtocol* videoTrack(const std::shared_ptr<Track>& track)
{
    return dynamic_cast<VideoTrackProtocol*>(track.get());
}

const char* renderModeText(VideoView::RenderMode mode)
{
    switch (mode) {
    case VideoView::RenderMode::metal:
        return "metal";
    case VideoView::RenderMode::sampleBuffer:
        return "sampleBuffer";
    case VideoView::RenderMode::auto_:
        break;
    }
    return "auto";
}

} // namespace

// What the track holds: frame calls reach the view only while it is attached, and detaching waits
// for a call in progress, so the view's destructor never races a frame thread.
class VideoView::Sink : public VideoRenderer {
public:
    explicit Sink(VideoView* view)
        : view_(view)
    {
    }
    void detach()
    {
        std::lock_guard lock(mutex_);
        view_.store(nullptr);
    }
    // Main thread, where the view is also destroyed: no lock needed to read it.
    bool isAdaptiveStreamEnabled() const override
    {
        auto* view = view_.load();
        return view && view->isAdaptiveStreamEnabled();
    }
    QSizeF adaptiveStreamSize() const override
    {
        auto* view = view_.load();
        return view ? view->adaptiveStreamSize() : QSizeF(0, 0);
    }
    void setSize(QSizeF size) override
    {
        std::lock_guard lock(mutex_);
        if (auto* view = view_.load())
            view->setSizeFromTrack(size);
    }
    using VideoRenderer::render;
    void render(
        const VideoFrame& frame, const CaptureDevice* device, const AnyVideoCaptureOptions* options) override
    {
        std::lock_guard lock(mutex_);
        if (auto* view = view_.load())
            view->renderFromTrack(frame, device, options);
    }

private:
    std::mutex mutex_;
    std::atomic<VideoView*> view_;
};

VideoView::VideoView(QWidget* parent)
    : NativeView(parent)
    , _state(State {})
    , sink_(std::make_shared<Sink>(this))
{
    checkMainThread(kVideoViewLog);
    _state.mutate([&](State& s) { s.viewSize = QSizeF(size()); });
    _state.setOnDidMutate([this](const State& n, const State& o) { onStateDidMutate(n, o); });
    renderTimer_.setInterval(100);
    QObject::connect(&renderTimer_, &QTimer::timeout, this, [this] { onRenderTimer(); });
    fpsTimer_.setInterval(1000);
    QObject::connect(&fpsTimer_, &QTimer::timeout, this, [this] { onFpsTimer(); });
    renderTimer_.start();
}

VideoView::~VideoView()
{
    // No frame call reaches this view from here on (one in progress is waited for).
    sink_->detach();
    const State last = _state.copy();
    _state.setOnDidMutate({});
    if (last.isRenderable()) {
        registrationQueue_.async([sink = std::shared_ptr<VideoRenderer>(sink_), weak = last.track] {
            if (auto track = weak.lock(); auto* video = videoTrack(track))
                video->removeVideoRenderer(sink);
        });
    }
    primarySink_.store(nullptr);
    secondarySink_.store(nullptr);
    // Calls already queued for delegates name this view: let them run while it still exists.
    delegates_.removeAllDelegates();
    delegates_.flush();
}

std::shared_ptr<VideoRenderer> VideoView::renderer() const
{
    return sink_;
}

void VideoView::onMain(std::function<void()> work)
{
    // Called from the frame path's threads too.
    QMetaObject::invokeMethod(this, kovra::platform::handedOver(std::move(work)), Qt::QueuedConnection);
}

// ---- properties ---------------------------------------------------------------------------

VideoView::LayoutMode VideoView::layoutMode() const
{
    return _state.get(&State::layoutMode);
}
void VideoView::setLayoutMode(LayoutMode mode)
{
    if (_state.get(&State::layoutMode) == mode)
        return;
    _state.mutate([&](State& s) { s.layoutMode = mode; });
    setNeedsLayout();
}
VideoView::MirrorMode VideoView::mirrorMode() const
{
    return _state.get(&State::mirrorMode);
}
void VideoView::setMirrorMode(MirrorMode mode)
{
    _state.mutate([&](State& s) { s.mirrorMode = mode; });
}
VideoView::RenderMode VideoView::renderMode() const
{
    return _state.get(&State::renderMode);
}
void VideoView::setRenderMode(RenderMode mode)
{
    _state.mutate([&](State& s) { s.renderMode = mode; });
}
std::optional<VideoRotation> VideoView::rotationOverride() const
{
    return _state.get(&State::rotationOverride);
}
void VideoView::setRotationOverride(std::optional<VideoRotation> rotation)
{
    _state.mutate([&](State& s) { s.rotationOverride = rotation; });
}
VideoView::AdaptiveStreamPixelDensity VideoView::adaptiveStreamPixelDensity() const
{
    return _state.get(&State::adaptiveStreamPixelDensity);
}
void VideoView::setAdaptiveStreamPixelDensity(AdaptiveStreamPixelDensity density)
{
    _state.mutate([&](State& s) { s.adaptiveStreamPixelDensity = density; });
}
std::shared_ptr<Track> VideoView::track() const
{
    return _state.get(&State::track).lock();
}

void VideoView::setTrack(const std::shared_ptr<Track>& track)
{
    _state.mutate([&](State& s) {
        if (!sameViewTrack(s.track.lock(), track)) {
            s.renderDate.reset();
            s.didRenderFirstFrame = false;
            s.isRendering = false;
            s.rendererSize.reset();
        }
        s.track = track;
    });
}

bool VideoView::isEnabled() const
{
    return _state.get(&State::isEnabled);
}
void VideoView::setIsEnabled(bool enabled)
{
    _state.mutate([&](State& s) { s.isEnabled = enabled; });
}
bool VideoView::isHiddenState() const
{
    return _state.get(&State::isHidden);
}
void VideoView::setIsHidden(bool hidden)
{
    _state.mutate([&](State& s) { s.isHidden = hidden; });
    onMain([this, hidden] { QWidget::setHidden(hidden); });
}
int VideoView::transitionMode() const
{
    return _state.get(&State::transitionMode);
}
void VideoView::setTransitionMode(int mode)
{
    _state.mutate([&](State& s) { s.transitionMode = mode; });
}
double VideoView::transitionDuration() const
{
    return _state.get(&State::transitionDuration);
}
void VideoView::setTransitionDuration(double seconds)
{
    _state.mutate([&](State& s) { s.transitionDuration = seconds; });
}
bool VideoView::isPinchToZoomEnabled() const
{
    return pinchToZoomOptions().isEnabled();
}
void VideoView::setIsPinchToZoomEnabled(bool enabled)
{
    _state.mutate([&](State& s) {
        if (enabled)
            s.pinchToZoomOptions.rawValue |= PinchToZoomOptions::zoomIn;
        else
            s.pinchToZoomOptions.rawValue &= ~(PinchToZoomOptions::zoomIn | PinchToZoomOptions::zoomOut);
    });
}
bool VideoView::isAutoZoomResetEnabled() const
{
    return pinchToZoomOptions().contains(PinchToZoomOptions::resetOnRelease);
}
void VideoView::setIsAutoZoomResetEnabled(bool enabled)
{
    _state.mutate([&](State& s) {
        if (enabled)
            s.pinchToZoomOptions.rawValue |= PinchToZoomOptions::resetOnRelease;
        else
            s.pinchToZoomOptions.rawValue &= ~PinchToZoomOptions::resetOnRelease;
    });
}
VideoView::PinchToZoomOptions VideoView::pinchToZoomOptions() const
{
    return _state.get(&State::pinchToZoomOptions);
}
void VideoView::setPinchToZoomOptions(PinchToZoomOptions options)
{
    _state.mutate([&](State& s) { s.pinchToZoomOptions = options; });
}
bool VideoView::isDebugMode() const
{
    return _state.get(&State::isDebugMode);
}
void VideoView::setIsDebugMode(bool debug)
{
    _state.mutate([&](State& s) { s.isDebugMode = debug; });
}
bool VideoView::isRendering() const
{
    return _state.get(&State::isRendering);
}
bool VideoView::didRenderFirstFrame() const
{
    return _state.get(&State::didRenderFirstFrame);
}

SampleBufferVideoRenderer* VideoView::sampleBufferRenderer() const
{
    return dynamic_cast<SampleBufferVideoRenderer*>(primary_.data());
}

std::string VideoView::description() const
{
    auto t = track();
    return "VideoView(track: " + (t ? t->id() : std::string("none")) + ")";
}

// ---- reactions ----------------------------------------------------------------------------

void VideoView::onStateDidMutate(const State& n, const State& o)
{
    const bool renderableChanged = n.isRenderable() != o.isRenderable();
    const auto newTrack = n.track.lock();
    const auto oldTrack = o.track.lock();
    const bool trackChanged = !sameViewTrack(newTrack, oldTrack) || (n.track.expired() != o.track.expired());
    const bool renderModeChanged = n.renderMode != o.renderMode;

    if (trackChanged || renderableChanged) {
        // One queue per view: registrations happen in the order of the mutations that asked.
        const bool wasRegistered = o.isRenderable();
        const bool register_ = n.isRenderable();
        registrationQueue_.async([sink = std::shared_ptr<VideoRenderer>(sink_), oldWeak = o.track,
                                     newWeak = n.track, wasRegistered, register_] {
            if (wasRegistered) {
                if (auto old = oldWeak.lock(); auto* video = videoTrack(old))
                    video->removeVideoRenderer(sink);
            }
            if (register_) {
                if (auto next = newWeak.lock(); auto* video = videoTrack(next))
                    video->addVideoRenderer(sink);
            }
        });
    }
    if (trackChanged || renderableChanged || renderModeChanged)
        onMain([this, n, trackChanged, renderableChanged, renderModeChanged] {
            rebuildRenderer(n, trackChanged, renderableChanged, renderModeChanged);
        });
    if (n.isRendering != o.isRendering) {
        PARLANE_LOG_DEBUG(kVideoViewLog,
            std::string("isRendering ") + viewBoolText(o.isRendering) + " -> " + viewBoolText(n.isRendering));
        const bool value = n.isRendering;
        delegates_.notify(
            [this, value](VideoViewDelegate& d) { d.videoViewDidUpdateIsRendering(*this, value); });
    }
    if (n.viewSize.width() != o.viewSize.width() || n.viewSize.height() != o.viewSize.height()) {
        const QSizeF value = n.viewSize;
        delegates_.notify([this, value](VideoViewDelegate& d) { d.videoViewDidUpdateSize(*this, value); });
    }
    if (n.isDebugMode != o.isDebugMode || n.layoutMode != o.layoutMode || n.mirrorMode != o.mirrorMode
        || renderModeChanged || n.rotationOverride != o.rotationOverride
        || n.didRenderFirstFrame != o.didRenderFirstFrame || n.renderTarget != o.renderTarget || trackChanged
        || renderableChanged)
        onMain([this] { setNeedsLayout(); });
    if (n.isDebugMode != o.isDebugMode) {
        const bool on = n.isDebugMode;
        onMain([this, on] {
            if (on)
                fpsTimer_.start();
            else
                fpsTimer_.stop();
        });
    }
}

void VideoView::rebuildRenderer(
    const State& s, bool trackChanged, bool renderableChanged, bool renderModeChanged)
{
    if (trackChanged || renderableChanged) {
        if (trackChanged && s.isEnabled && !s.isHidden && showsPicture()) {
            holdPictureForNextTrack(s);
            return;
        }
        setPrimary(nullptr);
        setSecondary(nullptr);
        auto track = s.track.lock();
        if (track && s.isRenderable()) {
            auto* renderer = recreatePrimaryRenderer(s.renderMode);
            if (auto cached = track->videoFrame()) {
                PARLANE_LOG_DEBUG(kVideoViewLog,
                    "rendering cached frame track: "
                        + (track->sid() ? track->sid()->stringValue() : std::string("none")));
                if (auto rtc = cached->toRTCType())
                    renderer->frameSink()->renderFrame(*rtc);
                setNeedsLayout();
            }
        } else if (renderModeChanged) {
            recreatePrimaryRenderer(s.renderMode);
        }
    } else if (renderModeChanged) {
        recreatePrimaryRenderer(s.renderMode);
    }
}

bool VideoView::showsPicture() const
{
    const auto* shown = dynamic_cast<const SampleBufferVideoRenderer*>(primary_.data());
    return shown && shown->counters().enqueued > 0;
}

void VideoView::holdPictureForNextTrack(const State& s)
{
    // The renderer on screen keeps the last picture (nothing feeds it once its track is
    // unregistered); the next track's frames go to one made below it, swapped in with its first.
    setSecondary(nullptr);
    _state.mutate([](State& st) {
        st.renderTarget = RenderTarget::primary;
        st.isSwapping = false;
    });
    auto track = s.track.lock();
    if (!track || !s.isRenderable())
        return;
    auto* incoming = ensureSecondaryRenderer();
    _state.mutate([](State& st) {
        st.renderTarget = RenderTarget::secondary;
        st.remainingRenderCountBeforeSwap = 0;
    });
    auto cached = track->videoFrame();
    auto rtc = cached ? cached->toRTCType() : std::nullopt;
    if (!incoming || !rtc)
        return;
    PARLANE_LOG_DEBUG(kVideoViewLog,
        "rendering cached frame track: "
            + (track->sid() ? track->sid()->stringValue() : std::string("none")));
    incoming->frameSink()->renderFrame(*rtc);
    swapOnceDrawn();
}

void VideoView::swapOnceDrawn()
{
    if (!_state.mutate([](State& s) { return !std::exchange(s.isSwapping, true); }))
        return;
    // Queued after the frame's hand-over to the incoming renderer, so it has its picture when it
    // comes to the front.
    onMain([this] {
        swapRendererViews();
        _state.mutate([](State& s) {
            s.renderTarget = RenderTarget::primary;
            s.isSwapping = false;
        });
    });
}

RendererView* VideoView::createNativeRendererView(RenderMode mode)
{
    if (mode == RenderMode::sampleBuffer)
        PARLANE_LOG_DEBUG(kVideoViewLog, "Using the painted sample-buffer renderer for VideoView's Renderer");
    else
        PARLANE_LOG_DEBUG(
            kVideoViewLog, "Using the painted renderer for VideoView's Renderer (render mode auto or metal)");
    return new SampleBufferVideoRenderer();
}

void VideoView::discard(RendererView* view)
{
    if (!view)
        return;
    view->hide();
    view->deleteLater();
}

void VideoView::setPrimary(RendererView* view)
{
    primarySink_.store(view ? view->frameSink() : nullptr);
    RendererView* old = primary_.data();
    primary_ = view;
    if (old && old != view)
        discard(old);
}

void VideoView::setSecondary(RendererView* view)
{
    secondarySink_.store(view ? view->frameSink() : nullptr);
    RendererView* old = secondary_.data();
    secondary_ = view;
    if (old && old != view)
        discard(old);
}

RendererView* VideoView::recreatePrimaryRenderer(RenderMode mode)
{
    checkMainThread(kVideoViewLog);
    auto* renderer = createNativeRendererView(mode);
    bringSubviewToFront(renderer);
    if (primary_)
        renderer->setGeometry(primary_->geometry());
    setPrimary(renderer);
    setSecondary(nullptr);
    return renderer;
}

RendererView* VideoView::ensureSecondaryRenderer()
{
    checkMainThread(kVideoViewLog);
    if (secondary_)
        return secondary_;
    if (!primary_)
        return nullptr;
    auto* renderer = createNativeRendererView(renderMode());
    insertSubview(renderer, primary_);
    renderer->setGeometry(primary_->geometry());
    secondarySink_.store(renderer->frameSink());
    secondary_ = renderer;
    return renderer;
}

void VideoView::swapRendererViews()
{
    checkMainThread(kVideoViewLog);
    if (!secondary_)
        return;
    RendererView* incoming = secondary_.data();
    secondary_ = nullptr;
    secondarySink_.store(nullptr);
    bringSubviewToFront(incoming);
    setPrimary(incoming);
}

// ---- layout -------------------------------------------------------------------------------

QRectF VideoView::rendererRect(QSizeF view, QSizeF picture, LayoutMode mode)
{
    const double W = view.width(), H = view.height();
    const double sx = W / picture.width(), sy = H / picture.height();
    const double spread = std::abs(sy - sx);
    QSizeF size;
    if (mode == LayoutMode::actual)
        size = picture;
    else if (!std::isfinite(spread) || spread < 0.01)
        size = QSizeF(W, H);
    else if (mode == LayoutMode::fit)
        size = sy < sx ? QSizeF(picture.width() * sy, H) : QSizeF(W, picture.height() * sx);
    else
        size = sx < sy ? QSizeF(picture.width() * sy, H) : QSizeF(W, picture.height() * sx);
    return QRectF(QPointF((W - size.width()) / 2, (H - size.height()) / 2), size);
}

double VideoView::currentScreenScale() const
{
    double scale = 0;
    if (auto* w = window(); w && w->windowHandle())
        scale = w->windowHandle()->devicePixelRatio();
    if (scale <= 0)
        scale = devicePixelRatioF();
    return std::max(scale, 1.0);
}

std::string VideoView::debugText(const State& copy) const
{
    auto t = copy.track.lock();
    const auto dims = t ? t->dimensions() : std::nullopt;
    std::ostringstream out;
    out << "#" << reinterpret_cast<std::uintptr_t>(this) << "\n";
    out << (t && t->sid() ? t->sid()->stringValue() : std::string("none")) << "\n";
    out << (dims ? dims->width : 0) << "x" << (dims ? dims->height : 0) << "\n";
    out << "isEnabled: " << viewBoolText(isEnabled()) << "\n";
    out << "firstFrame: " << viewBoolText(copy.didRenderFirstFrame) << "\n";
    out << "isRendering: " << viewBoolText(copy.isRendering) << "\n";
    out << "renderMode: " << renderModeText(copy.renderMode) << "\n";
    out << "viewCount: " << (t ? t->_state.copy().videoRendererAdapters.count() : 0) << "\n";
    out << "FPS: " << currentFPS_ << "\n";
    return out.str();
}

void VideoView::performLayout()
{
    const State copy = _state.copy();
    if (copy.isDebugMode) {
        if (!debugTextView_) {
            debugTextView_ = new TextView(this);
            debugTextView_->show();
        }
        debugTextView_->label()->setText(QString::fromStdString(debugText(copy)));
        debugTextView_->setGeometry(rect());
        debugTextView_->label()->setStyleSheet(copy.isRenderable()
                ? "border: 3px solid rgba(0, 255, 0, 128);"
                : "border: 3px solid rgba(255, 0, 0, 128);");
        debugTextView_->raise();
    } else if (debugTextView_) {
        debugTextView_->hide();
        debugTextView_->deleteLater();
        debugTextView_ = nullptr;
    }

    const QSizeF frameSize(size());
    [&] {
        auto t = copy.track.lock();
        if (!t) {
            PARLANE_LOG_WARNING(kVideoViewLog, "No track: nothing to lay out");
            return;
        }
        const auto dims = t->dimensions();
        if (!dims)
            return;
        const QRectF r = rendererRect(frameSize, QSizeF(dims->width, dims->height), copy.layoutMode);
        const double scale = currentScreenScale();
        if (!copy.rendererSize || *copy.rendererSize != r.size() || copy.screenScale != scale)
            _state.mutate([&](State& s) {
                s.rendererSize = r.size();
                s.screenScale = scale;
            });
        if (!primary_)
            return;
        primary_->setGeometry(QRect(int(std::floor(r.x())), int(std::floor(r.y())), int(std::ceil(r.width())),
            int(std::ceil(r.height()))));
        const bool mirror = shouldMirror();
        if (secondary_) {
            secondary_->setGeometry(primary_->geometry());
            secondary_->setIsMirrored(mirror);
        } else {
            primary_->setIsMirrored(mirror);
        }
    }();
    if (frameSize != copy.viewSize || !copy.didLayout)
        _state.mutate([&](State& s) {
            s.viewSize = frameSize;
            s.didLayout = true;
        });
    if (debugTextView_)
        debugTextView_->raise();
}

bool VideoView::shouldMirror() const
{
    const State s = _state.copy();
    switch (s.mirrorMode) {
    case MirrorMode::on:
        return true;
    case MirrorMode::off:
        return false;
    case MirrorMode::auto_:
        break;
    }
    return s.captureDevice && s.captureDevice->position == kovra::platform::CameraPosition::front;
}

// ---- adaptive stream ----------------------------------------------------------------------

bool VideoView::isAdaptiveStreamEnabled() const
{
    const State s = _state.copy();
    return s.didLayout && !s.isHidden && s.isEnabled;
}

QSizeF VideoView::adaptiveStreamSize() const
{
    const State s = _state.copy();
    if (!s.rendererSize)
        return QSizeF(0, 0);
    double density = s.adaptiveStreamPixelDensity.fixedDensity.value_or(s.screenScale);
    if (density > AdaptiveStreamPixelDensity::maxDensity)
        density = AdaptiveStreamPixelDensity::maxDensity;
    else if (!(density > 0))
        density = 1.0;
    return *s.rendererSize * density;
}

// ---- frame path ---------------------------------------------------------------------------

void VideoView::setSizeFromTrack(QSizeF size)
{
    onMain([this, size] {
        if (auto sink = primarySink_.load())
            sink->setSize(int(size.width()), int(size.height()));
    });
}

void VideoView::renderFromTrack(
    const VideoFrame& frame, const CaptureDevice* device, const AnyVideoCaptureOptions* options)
{
    const State copy = _state.copy();
    auto primary = primarySink_.load();
    if (!copy.isRenderable() || !primary) {
        PARLANE_LOG_DEBUG(kVideoViewLog, "canRender is false, skipping render...");
        return;
    }
    const VideoRotation rotation = copy.rotationOverride.value_or(frame.rotation());
    Dimensions dims = frame.dimensions();
    if (rotation == VideoRotation::_90 || rotation == VideoRotation::_270)
        dims = Dimensions(dims.height, dims.width);
    if (dims.width < 8 || dims.height < 8) {
        PARLANE_LOG_WARNING(kVideoViewLog, "skipping render for dimension " + dims.description());
        return;
    }
    auto track = _state.get(&State::track).lock();
    if (track && track->setDimensions(dims))
        onMain([this] { setNeedsLayout(); });

    const State next = _state.mutate([&](State& s) {
        const auto previous = s.captureDevice;
        s.captureDevice = device ? std::optional<CaptureDevice>(*device) : std::nullopt;
        s.captureOptions = options ? *options : AnyVideoCaptureOptions {};
        s.didRenderFirstFrame = true;
        s.isRendering = true;
        s.renderDate = std::chrono::steady_clock::now();
        if (previous && (!device || device->position != previous->position)) {
            s.renderTarget = RenderTarget::secondary;
            s.remainingRenderCountBeforeSwap = s.transitionMode == 0 ? 3 : 0;
        }
        return s;
    });
    const auto rtc = frame.toRTCType();
    if (!rtc)
        return;
    if (next.renderTarget == RenderTarget::secondary) {
        if (auto secondary = secondarySink_.load()) {
            secondary->renderFrame(*rtc);
            const bool due = _state.mutate([](State& s) {
                if (s.remainingRenderCountBeforeSwap > 0) {
                    --s.remainingRenderCountBeforeSwap;
                    return false;
                }
                return true;
            });
            if (due)
                swapOnceDrawn();
        } else {
            onMain([this, f = *rtc] {
                if (auto* renderer = ensureSecondaryRenderer())
                    renderer->frameSink()->renderFrame(f);
            });
        }
    } else {
        primary->renderFrame(*rtc);
        if (auto current = _state.get(&State::track).lock())
            current->setVideoFrame(std::make_shared<const VideoFrame>(frame));
    }
    if (_state.get(&State::isDebugMode))
        ++frameCount_;
}

void VideoView::onRenderTimer()
{
    const State s = _state.copy();
    if (s.isRendering && s.renderDate
        && std::chrono::steady_clock::now() - *s.renderDate >= std::chrono::seconds(2))
        _state.mutate([](State& st) { st.isRendering = false; });
}

void VideoView::onFpsTimer()
{
    currentFPS_ = frameCount_.exchange(0);
    setNeedsLayout();
}

} // namespace parlane
