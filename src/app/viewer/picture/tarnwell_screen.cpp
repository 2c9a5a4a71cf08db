#include "app/viewer/picture/tarnwell_screen.h"

#include "app/viewer/cable/cable_presenter.h"
#include "app/viewer/picture/present_stages.h"
#include "app/viewer/support/picture_fit.h"
#include "parlane/views/sample_buffer_video_renderer.h"
#include "parlane/views/video_view.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace kovra::viewer {

void TarnwellScreenContainer::wirePresentProbes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        parlane::KovraPresentProbe::setOnArrive(
            [](std::int64_t key, double at) { PresentStages::shared().arrived(key, at); });
        parlane::KovraPresentProbe::setOnEnqueue([](std::int64_t key, double at, bool ready) {
            PresentStages::shared().enqueued(key, at, ready);
        });
    });
}

std::uint32_t TarnwellScreenContainer::screenNumber(const QScreen* screen)
{
    const auto screens = QGuiApplication::screens();
    const auto at = std::find(screens.begin(), screens.end(), screen);
    return screen && at != screens.end() ? static_cast<std::uint32_t>(at - screens.begin()) + 1 : 0;
}

std::optional<std::string> TarnwellScreenContainer::screenName(std::uint32_t number)
{
    const auto screens = QGuiApplication::screens();
    if (number == 0 || number > static_cast<std::uint32_t>(screens.size()))
        return std::nullopt;
    const QString name = screens[static_cast<qsizetype>(number - 1)]->name();
    return name.isEmpty() ? "screen " + std::to_string(number) : name.toStdString();
}

TarnwellScreenContainer::TarnwellScreenContainer(std::weak_ptr<PictureSessionPort> session,
    std::function<std::uint32_t(const QScreen*)> displayIdOf, QWidget* parent)
    : QWidget(parent)
    , session_(std::move(session))
    , displayIdOf_(std::move(displayIdOf))
    , video_(new parlane::VideoView(this))
    , input_(new TarnwellInputView(TarnwellSeat {}, this))
    , presentLink_(new QTimer(this))
{
    wirePresentProbes();
    if (auto s = session_.lock())
        input_->setController(s->inputSeat());
    setFitMode(PictureFit::shared().mode());
    // The View menu's and the ribbon's fit commands post the new mode for the session in front;
    // the mode is the app's, so every picture follows it.
    fitWatch_ = NotificationCenter::shared().observe("kovraMenuInject", std::nullopt,
        [self = QPointer<TarnwellScreenContainer>(this)](const Notification& n) {
            const auto message = nlohmann::json::parse(n.object.value_or(""), nullptr, false);
            if (!self || !message.is_object() || message.value("t", "") != "fit")
                return;
            if (const auto mode = PictureFitModes::fromRaw(message.value("mode", "")))
                self->setFitMode(*mode);
        });
    video_->setRenderMode(parlane::VideoView::RenderMode::sampleBuffer);
    input_->raise();
    std::weak_ptr<PictureSessionPort> weak = session_;
    input_->setLiveDims([weak]() -> std::optional<QSizeF> {
        const auto s = weak.lock();
        if (!s)
            return std::nullopt;
        const auto size = s->livePictureSize();
        if (size && size->width() >= 1 && size->height() >= 1)
            return size;
        return std::nullopt;
    });
    presentLink_->setTimerType(Qt::PreciseTimer);
    connect(presentLink_, &QTimer::timeout, this, [this] { presentTick(); });
    notePictureOnView();
}

void TarnwellScreenContainer::setFitMode(PictureFitMode mode)
{
    using Layout = parlane::VideoView::LayoutMode;
    video_->setLayoutMode(mode == PictureFitMode::fill ? Layout::fill
            : mode == PictureFitMode::actual           ? Layout::actual
                                                       : Layout::fit);
    input_->setFitMode(mode);
    if (auto* cable = qobject_cast<CablePresenter*>(cablePicture_.data()))
        cable->setFitMode(mode);
}

TarnwellScreenContainer::~TarnwellScreenContainer()
{
    for (const auto& c : windowConnections_)
        disconnect(c);
}

void TarnwellScreenContainer::refresh()
{
    const auto s = session_.lock();
    if (!s)
        return;
    const auto track = s->videoTrack();
    if (video_->track() != track)
        video_->setTrack(track);
    if (const auto size = s->livePictureSize())
        input_->setVideoDims(*size);
    updateViewMetrics();
    notePictureOnView();
}

void TarnwellScreenContainer::notePictureOnView()
{
    // The renderer in front has a frame (a new track's frames go to one behind it until its first).
    const auto* renderer = video_->sampleBufferRenderer();
    const bool held = renderer && renderer->counters().enqueued > 0;
    if (pictureOnView_ == held)
        return;
    pictureOnView_ = held;
    if (auto s = session_.lock())
        s->pictureOnView(held);
}

void TarnwellScreenContainer::updateViewMetrics()
{
    const auto s = session_.lock();
    if (!s)
        return;
    PictureSessionPort::ViewMetrics m;
    QWindow* w = window() ? window()->windowHandle() : nullptr;
    m.scale = w ? w->devicePixelRatio() : 2.0;
    if (!(m.scale > 0))
        m.scale = 2.0;
    m.pixelSize = QSizeF(width() * m.scale, height() * m.scale);
    m.fullScreen = w && (w->windowStates() & Qt::WindowFullScreen);
    QScreen* screen = w ? w->screen() : nullptr;
    m.screenHz = screen && screen->refreshRate() > 0 ? int(screen->refreshRate() + 0.5) : 60;
    m.displayID = screen && displayIdOf_ ? displayIdOf_(screen) : 0;
    s->setViewMetrics(m);
}

void TarnwellScreenContainer::setCablePicture(QWidget* picture)
{
    if (cablePicture_ == picture)
        return;
    if (cablePicture_)
        cablePicture_->setParent(nullptr);
    cablePicture_ = picture;
    if (picture) {
        picture->setParent(this);
        if (auto* cable = qobject_cast<CablePresenter*>(picture))
            cable->setFitMode(PictureFit::shared().mode());
        picture->setGeometry(rect());
        picture->stackUnder(input_);
        picture->show();
    }
}

void TarnwellScreenContainer::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    video_->setGeometry(rect());
    if (cablePicture_)
        cablePicture_->setGeometry(rect());
    input_->setGeometry(rect());
    updateViewMetrics();
}

void TarnwellScreenContainer::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    attachToWindow();
    input_->setFocus(Qt::OtherFocusReason);
}

void TarnwellScreenContainer::attachToWindow()
{
    QWindow* w = window() ? window()->windowHandle() : nullptr;
    if (w == window_)
        return;
    for (const auto& c : windowConnections_)
        disconnect(c);
    windowConnections_.clear();
    if (window_ && window())
        window()->removeEventFilter(this);
    presentLink_->stop();
    cover_.reset();
    window_ = w;
    updateViewMetrics();
    if (!w)
        return;
    window()->installEventFilter(this);
    windowConnections_.push_back(connect(w, &QWindow::screenChanged, this, [this](QScreen*) {
        screenEvent(PictureSessionPort::ScreenEvent::movedScreen);
        presentTick(); // re-time the link for the new screen's rate
    }));
    const auto displaysChanged = [this] {
        screenEvent(PictureSessionPort::ScreenEvent::displaysChanged);
        QPointer<TarnwellScreenContainer> self(this);
        QTimer::singleShot(500, this, [self] {
            if (self)
                self->screenEvent(PictureSessionPort::ScreenEvent::displaysChanged);
        });
    };
    windowConnections_.push_back(connect(qGuiApp, &QGuiApplication::screenAdded, this, displaysChanged));
    windowConnections_.push_back(connect(qGuiApp, &QGuiApplication::screenRemoved, this, displaysChanged));
    windowConnections_.push_back(connect(w, &QWindow::windowStateChanged, this,
        [this, wasFull = bool(w->windowStates() & Qt::WindowFullScreen)](Qt::WindowState state) mutable {
            const bool full = state == Qt::WindowFullScreen;
            if (full == wasFull)
                return;
            wasFull = full;
            screenEvent(full ? PictureSessionPort::ScreenEvent::enteredFullScreen
                             : PictureSessionPort::ScreenEvent::exitedFullScreen);
        }));
    // On screen: mapped, not minimised and not wholly covered by other windows (X11 reports the
    // cover only without a compositing manager; elsewhere a covered window counts as visible).
    const auto visibility = [this](QWindow::Visibility v) {
        const bool visible
            = v != QWindow::Hidden && v != QWindow::Minimized && !(cover_ && cover_->covered());
        if (lastVisible_ == visible)
            return;
        lastVisible_ = visible;
        if (auto s = session_.lock())
            s->windowVisibilityChanged(visible);
    };
    windowConnections_.push_back(connect(w, &QWindow::visibilityChanged, this, visibility));
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        cover_ = platform::watchWindowCover(w->winId(), [this, visibility](bool) {
            if (window_)
                visibility(window_->visibility());
        });
    }
    // Once for the state the window is in, after the show that brought it here has finished.
    QTimer::singleShot(0, this, [this, visibility] {
        if (window_)
            visibility(window_->visibility());
    });
    const double hz = w->screen() && w->screen()->refreshRate() > 0 ? w->screen()->refreshRate() : 60.0;
    presentLink_->start(std::max(1, int(1000.0 / hz + 0.5)));
}

bool TarnwellScreenContainer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window() && event->type() == QEvent::Close) {
        if (auto s = session_.lock())
            s->stop("window willClose");
    }
    return QWidget::eventFilter(watched, event);
}

void TarnwellScreenContainer::screenEvent(PictureSessionPort::ScreenEvent event)
{
    updateViewMetrics();
    if (auto s = session_.lock())
        s->viewScreenEvent(event);
}

int TarnwellScreenContainer::presentPeriodMs() const
{
    return presentLink_->isActive() ? presentLink_->interval() : 0;
}

void TarnwellScreenContainer::presentTick()
{
    // A synthetic refresh: this tick's time on the media clock, its target one period on.
    const double now = parlane::KovraPresentProbe::mediaTime();
    const double period = presentLink_->isActive() ? presentLink_->interval() / 1000.0 : 1.0 / 60.0;
    PresentStages::shared().vsync(now, now + period);
    notePictureOnView();
    if (!pictureShown_) {
        const auto* renderer = video_->sampleBufferRenderer();
        if (renderer && renderer->counters().painted > 0) {
            pictureShown_ = true;
            if (auto s = session_.lock())
                s->pictureShown();
        }
    }
}

} // namespace kovra::viewer
