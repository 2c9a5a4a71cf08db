#include "app/permissions/wizard/flow_canvas.h"

#include "app/shell/reduce_motion.h"
#include "parlane/support/continuation.h"
#include "platform/window_cover.h"

#include <QDateTime>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QWindow>

#include <cmath>
#include <numbers>

namespace kovra {

// ---- on-screen probe

VQOnScreenProbe::VQOnScreenProbe(QWidget* watched, std::function<void(bool)> report)
    : QObject(watched)
    , watched_(watched)
    , report_(std::move(report))
{
    watched->installEventFilter(this);
    watchWindow();
    publishSoon();
}

VQOnScreenProbe::~VQOnScreenProbe() = default;

bool VQOnScreenProbe::covered() const
{
    return cover_ && cover_->covered();
}

bool VQOnScreenProbe::visible(const QWidget* widget)
{
    if (!widget)
        return false;
    const QWidget* window = widget->window();
    if (!window || !window->isVisible() || !widget->isVisible() || window->isMinimized())
        return false;
    const QWindow* handle = window->windowHandle();
    return handle && handle->isExposed();
}

void VQOnScreenProbe::watchWindow()
{
    QWidget* window = watched_ ? watched_->window() : nullptr;
    if (window != window_) {
        if (window_ && window_ != watched_)
            window_->removeEventFilter(this);
        window_ = window;
        if (window_ && window_ != watched_)
            window_->installEventFilter(this);
    }
    QObject* handle = window_ ? window_->windowHandle() : nullptr;
    if (handle != handle_) {
        if (handle_)
            handle_->removeEventFilter(this);
        handle_ = handle;
        if (handle_)
            handle_->installEventFilter(this);
    }
    // The window server's word on covers, for the native window the widget's window has now.
    const WId id = window_ && handle_ && QGuiApplication::platformName() == QLatin1String("xcb")
        ? window_->internalWinId()
        : 0;
    if (id != coverOf_) {
        coverOf_ = id;
        QPointer<VQOnScreenProbe> self(this);
        cover_ = id ? platform::watchWindowCover(id,
                     [self](bool) {
                         if (self)
                             self->publishSoon();
                     })
                    : nullptr;
    }
}

bool VQOnScreenProbe::eventFilter(QObject* object, QEvent* event)
{
    switch (event->type()) {
    case QEvent::ParentChange:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
    case QEvent::Expose:
    case QEvent::WinIdChange:
    case QEvent::PlatformSurface:
        if (object == watched_ || object == window_)
            watchWindow();
        publishSoon();
        break;
    default:
        break;
    }
    return false;
}

// Always later on the main thread: never inside the event that changed the window.
void VQOnScreenProbe::publishSoon()
{
    if (pending_)
        return;
    pending_ = true;
    QPointer<VQOnScreenProbe> self(this);
    parlane::Executor::main().post([self] {
        if (!self)
            return;
        self->pending_ = false;
        self->watchWindow();
        const bool now = visible(self->watched_) && !self->covered();
        if (self->last_ == now)
            return;
        self->last_ = now;
        if (self->report_)
            self->report_(now);
    });
}

// ---- clock and motion

double diagramClock()
{
    static const qint64 reference = QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    return double(QDateTime::currentMSecsSinceEpoch() - reference) / 1000.0;
}

// ---- canvas

FlowCanvas::FlowCanvas(DiagramDraw draw, QWidget* parent)
    : QWidget(parent)
    , draw_(std::move(draw))
    , clock_(diagramClock)
    , reduceMotion_(ui::reduceMotion())
{
    setFixedHeight(height + bleed);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    timer_.setInterval(frameIntervalMs);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    probe_ = new VQOnScreenProbe(this, [this](bool on) { setOnScreen(on); });
}

void FlowCanvas::setOnScreen(bool onScreen)
{
    onScreen_ = onScreen;
    sync();
}

void FlowCanvas::setReduceMotion(bool reduce)
{
    reduceMotion_ = reduce;
    sync();
    update();
}

void FlowCanvas::sync()
{
    if (onScreen_ && !reduceMotion_) {
        if (!timer_.isActive())
            timer_.start();
    } else {
        timer_.stop();
    }
}

QImage FlowCanvas::frame(int width, double t) const
{
    QImage image(std::max(1, width), height + bleed, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    draw_(painter, QSizeF(image.width(), height), t);
    return image;
}

void FlowCanvas::paintEvent(QPaintEvent*)
{
    ++frames_;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    draw_(painter, QSizeF(width(), height), reduceMotion_ ? 0.0 : clock_());
}

// ---- motifs

namespace flow {

double pulse(double t, double phase)
{
    return (1 + std::sin(2 * std::numbers::pi * (t / 5.5 + phase))) / 2;
}

double pulsingOpacity(double t)
{
    return 0.55 + 0.45 * pulse(t, 0);
}

double dashPhase(double t)
{
    const double phase = -std::fmod(13 * t, 1000.0);
    return phase == 0 ? 0.0 : phase;
}

QColor alpha(QColor colour, double opacity)
{
    colour.setAlphaF(static_cast<float>(std::clamp(colour.alphaF() * opacity, 0.0, 1.0)));
    return colour;
}

void drawArrowHead(QPainter& painter, double tipX, double y, const QColor& colour)
{
    QPainterPath path(QPointF(tipX - 13, y - 6));
    path.lineTo(tipX, y);
    path.lineTo(tipX - 13, y + 6);
    painter.save();
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(path);
    painter.restore();
}

void roundRect(QPainter& painter, const QRectF& box, double radius, std::optional<QColor> fill,
    std::optional<QColor> stroke, double width, Qt::PenStyle style, std::vector<qreal> dashes)
{
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);
    painter.save();
    if (fill)
        painter.fillPath(path, *fill);
    if (stroke) {
        QPen pen(*stroke, width, style, Qt::FlatCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        if (!dashes.empty()) {
            QList<qreal> pattern;
            for (qreal d : dashes)
                pattern << d / width;
            pen.setDashPattern(pattern);
        }
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    }
    painter.restore();
}

void strokeLine(
    QPainter& painter, QPointF from, QPointF to, const QColor& colour, double width, Qt::PenCapStyle cap)
{
    painter.save();
    painter.setPen(QPen(colour, width, Qt::SolidLine, cap, Qt::MiterJoin));
    painter.drawLine(from, to);
    painter.restore();
}

void screenGlyph(QPainter& painter, double x, double y, double s, double h, const QColor& outline,
    std::optional<QColor> fill)
{
    roundRect(painter, QRectF(x, y, s, h), 7, fill, outline);
    const QColor foot = alpha(outline, 0.65);
    const double mid = x + s / 2;
    strokeLine(painter, QPointF(mid, y + h), QPointF(mid, y + h + 9), foot, 2, Qt::FlatCap);
    strokeLine(
        painter, QPointF(x + 0.34 * s, y + h + 9), QPointF(x + 0.66 * s, y + h + 9), foot, 2, Qt::RoundCap);
}

void flowLine(QPainter& painter, const QPainterPath& path, const QColor& accent, double t)
{
    painter.save();
    QPen pen(accent, 2, Qt::CustomDashLine, Qt::RoundCap, Qt::MiterJoin);
    // Qt measures dashes in line widths: 5 on, 5 off at width 2.
    pen.setDashPattern({ 2.5, 2.5 });
    pen.setDashOffset(dashPhase(t) / 2);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

void waves(QPainter& painter, QPointF centre, const double radii[3], double from, double to,
    const double k[3], const QColor& accent, double t)
{
    const double phases[3] = { 0, -0.18, -0.36 };
    painter.save();
    painter.setBrush(Qt::NoBrush);
    for (int i = 0; i < 3; ++i) {
        const double opacity = (0.55 + 0.45 * pulse(t, phases[i])) * k[i];
        painter.setPen(QPen(alpha(accent, opacity), 2, Qt::SolidLine, Qt::RoundCap));
        const double r = radii[i];
        const QRectF box(centre.x() - r, centre.y() - r, 2 * r, 2 * r);
        // Angles grow towards +y (downwards); Qt's grow counter-clockwise on screen.
        const double startDeg = -from * 180 / std::numbers::pi;
        const double spanDeg = -(to - from) * 180 / std::numbers::pi;
        QPainterPath arc;
        arc.arcMoveTo(box, startDeg);
        arc.arcTo(box, startDeg, spanDeg);
        painter.drawPath(arc);
    }
    painter.restore();
}

void pointerGlyph(QPainter& painter, double px, double py, const QColor& ink, bool dark)
{
    QPainterPath path(QPointF(px, py - 8));
    path.lineTo(px + 10, py + 6);
    path.lineTo(px + 4, py + 6);
    path.lineTo(px + 2, py + 12);
    path.closeSubpath();
    painter.save();
    painter.fillPath(path, ink);
    const QColor edge = dark ? alpha(Qt::black, 0.5) : alpha(Qt::white, 0.9);
    painter.setPen(QPen(edge, 1.5, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

} // namespace flow

} // namespace kovra
