#include "app/shell/shell_drawings.h"

#include "app/shell/brand.h"
#include "app/shell/platform_words.h"
#include "app/shell/theme_store.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace kovra {

namespace {

QString platformName(bool isPC)
{
    return isPC ? QStringLiteral("Windows PC") : QStringLiteral("Mac");
}

// A rounded rectangle with continuous (squircle-like) corners: each corner is a cubic curve
// that starts easing in earlier than a circular arc would.
QPainterPath continuousRoundedRect(const QRectF& r, qreal radius)
{
    const qreal k = radius * 1.28; // how far the easing reaches along each side
    const qreal c = radius * 0.38; // control-point pull towards the corner
    QPainterPath path;
    path.moveTo(r.left() + k, r.top());
    path.lineTo(r.right() - k, r.top());
    path.cubicTo(r.right() - c, r.top(), r.right(), r.top() + c, r.right(), r.top() + k);
    path.lineTo(r.right(), r.bottom() - k);
    path.cubicTo(r.right(), r.bottom() - c, r.right() - c, r.bottom(), r.right() - k, r.bottom());
    path.lineTo(r.left() + k, r.bottom());
    path.cubicTo(r.left() + c, r.bottom(), r.left(), r.bottom() - c, r.left(), r.bottom() - k);
    path.lineTo(r.left(), r.top() + k);
    path.cubicTo(r.left(), r.top() + c, r.left() + c, r.top(), r.left() + k, r.top());
    path.closeSubpath();
    return path;
}

// The largest rectangle of aspect `w : h` centred in `box`.
QRectF fitted(const QRectF& box, qreal w, qreal h)
{
    const qreal scale = std::min(box.width() / w, box.height() / h);
    QRectF r(0, 0, w * scale, h * scale);
    r.moveCenter(box.center());
    return r;
}

} // namespace

// In this platform's words before the capitals: the painted-text rendering knows "iPhone", not
// "IPHONE".
SectionLabel::SectionLabel(const QString& text, ThemeStore& theme, QWidget* parent)
    : QLabel(platformText(text).toUpper(), parent)
    , theme_(theme)
{
    QFont f = font();
    f.setPointSizeF(10.5);
    f.setWeight(QFont::DemiBold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    setFont(f);
    applyScheme();
    connect(&theme_, &ThemeStore::schemeIDChanged, this, [this] { applyScheme(); });
}

SectionLabel::SectionLabel(const QString& text, QWidget* parent)
    : SectionLabel(text, ThemeStore::shared(), parent)
{
}

void SectionLabel::applyScheme()
{
    QPalette p = palette();
    p.setColor(QPalette::WindowText, theme_.scheme().accent2);
    setPalette(p);
}

DivezoZedMark::DivezoZedMark(qreal size, QColor tint, QWidget* parent)
    : QWidget(parent)
    , size_(size)
    , tint_(tint)
{
    setFixedSize(sizeHint());
    setAccessibleName(QStringLiteral("Kovra Desktop"));
}

void DivezoZedMark::setTint(const QColor& tint)
{
    if (tint == tint_)
        return;
    tint_ = tint;
    update();
}

QSize DivezoZedMark::sizeHint() const
{
    const int side = static_cast<int>(std::ceil(size_));
    return { side, side };
}

void DivezoZedMark::paint(QPainter& painter, const QRectF& box, const QColor& tint)
{
    const qreal s = std::min(box.width(), box.height());
    const QPointF o(box.center().x() - s / 2, box.center().y() - s / 2);
    auto at = [&](qreal x, qreal y) { return o + QPointF(x * s, y * s); };
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Body: a display with a chin and the screen cut out of it, then the neck and the foot.
    const QRectF body(at(0.06, 0.10), at(0.94, 0.72));
    const QRectF screen(at(0.13, 0.17), at(0.87, 0.60));
    QPainterPath frame = continuousRoundedRect(body, 0.09 * s);
    frame.addPath(continuousRoundedRect(screen, 0.04 * s));
    frame.setFillRule(Qt::OddEvenFill);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawPath(frame);
    QPainterPath stand;
    stand.moveTo(at(0.42, 0.72));
    stand.lineTo(at(0.58, 0.72));
    stand.lineTo(at(0.62, 0.84));
    stand.lineTo(at(0.38, 0.84));
    stand.closeSubpath();
    painter.drawPath(stand);
    painter.drawPath(continuousRoundedRect(QRectF(at(0.28, 0.84), at(0.72, 0.90)), 0.025 * s));
    // The zed across the screen.
    QPen zed(tint, 0.07 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(zed);
    painter.setBrush(Qt::NoBrush);
    QPainterPath z;
    z.moveTo(at(0.34, 0.27));
    z.lineTo(at(0.66, 0.27));
    z.lineTo(at(0.34, 0.50));
    z.lineTo(at(0.66, 0.50));
    painter.drawPath(z);
    painter.restore();
}

void DivezoZedMark::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paint(painter, QRectF(rect()), tint_);
}

PlatformMark::PlatformMark(
    bool isPC, qreal size, std::optional<QColor> tint, ThemeStore& theme, QWidget* parent)
    : QWidget(parent)
    , isPC_(isPC)
    , size_(size)
    , tint_(std::move(tint))
    , theme_(theme)
{
    setFixedSize(sizeHint());
    setAccessibleName(platformName(isPC));
    connect(&theme_, &ThemeStore::schemeIDChanged, this, qOverload<>(&QWidget::update));
}

PlatformMark::PlatformMark(bool isPC, qreal size, std::optional<QColor> tint, QWidget* parent)
    : PlatformMark(isPC, size, std::move(tint), ThemeStore::shared(), parent)
{
}

QSize PlatformMark::sizeHint() const
{
    return { static_cast<int>(std::ceil(1.3 * size_)), static_cast<int>(std::ceil(1.04 * size_)) };
}

QColor PlatformMark::colour() const
{
    if (tint_)
        return *tint_;
    return isPC_ ? Brand::platformPC(theme_.schemeID()) : theme_.scheme().accent2;
}

void PlatformMark::paint(QPainter& painter, const QRectF& box, bool isPC, const QColor& colour)
{
    const QRectF f = fitted(box, 1.3, 1.04);
    const qreal u = f.height() / 1.04; // one "size"
    auto at = [&](qreal x, qreal y) { return f.topLeft() + QPointF(x * u, y * u); };
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(colour, 0.09 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const qreal inset = 0.06 * u;
    if (isPC) {
        // A square-cornered monitor on a flat stand, with a four-pane window on its screen.
        const QRectF screen(at(0.0, 0.0) + QPointF(inset, inset), at(1.3, 0.80) - QPointF(inset, 0));
        painter.drawRect(screen);
        painter.drawLine(at(0.65, 0.80), at(0.65, 0.97));
        painter.drawLine(at(0.38, 0.98), at(0.92, 0.98));
        const QRectF pane(at(0.47, 0.2), at(0.83, 0.6));
        painter.setPen(QPen(colour, 0.06 * u));
        painter.drawRect(pane);
        painter.drawLine(QPointF(pane.center().x(), pane.top()), QPointF(pane.center().x(), pane.bottom()));
        painter.drawLine(QPointF(pane.left(), pane.center().y()), QPointF(pane.right(), pane.center().y()));
    } else {
        // A rounded all-in-one display with a chin and a slanted foot.
        const QRectF screen(at(0.0, 0.0) + QPointF(inset, inset), at(1.3, 0.80) - QPointF(inset, 0));
        painter.drawPath(continuousRoundedRect(screen, 0.14 * u));
        painter.drawLine(QPointF(screen.left(), at(0, 0.62).y()), QPointF(screen.right(), at(0, 0.62).y()));
        QPainterPath foot;
        foot.moveTo(at(0.55, 0.80));
        foot.lineTo(at(0.50, 0.98));
        foot.lineTo(at(0.80, 0.98));
        foot.lineTo(at(0.75, 0.80));
        painter.drawPath(foot);
    }
    painter.restore();
}

void PlatformMark::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paint(painter, QRectF(rect()), isPC_, colour());
}

PlatformTile::PlatformTile(bool isPC, qreal side, ThemeStore& theme, QWidget* parent)
    : QWidget(parent)
    , isPC_(isPC)
    , side_(side)
    , theme_(theme)
{
    setFixedSize(sizeHint());
    setAccessibleName(platformName(isPC));
    connect(&theme_, &ThemeStore::schemeIDChanged, this, qOverload<>(&QWidget::update));
}

PlatformTile::PlatformTile(bool isPC, qreal side, QWidget* parent)
    : PlatformTile(isPC, side, ThemeStore::shared(), parent)
{
}

QSize PlatformTile::sizeHint() const
{
    const int side = static_cast<int>(std::ceil(side_));
    return { side, side };
}

QColor PlatformTile::colour() const
{
    return isPC_ ? Brand::platformPC(theme_.schemeID()) : theme_.scheme().accent;
}

void PlatformTile::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, side_, side_);
    QColor fill = colour();
    fill.setAlphaF(0.16f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawPath(continuousRoundedRect(box, 0.265 * side_));
    const qreal glyph = 0.53 * side_;
    QRectF glyphBox(0, 0, glyph, glyph);
    glyphBox.moveCenter(box.center());
    PlatformMark::paint(painter, glyphBox, isPC_, colour());
}

} // namespace kovra
