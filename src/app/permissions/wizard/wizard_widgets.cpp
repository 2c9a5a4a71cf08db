#include "app/permissions/wizard/wizard_widgets.h"

#include "app/shell/design_font.h"
#include "app/shell/platform_words.h"

#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QtMath>

#include <cmath>

namespace kovra {

namespace {

QPainterPath stroked(const QPainterPath& path, double width)
{
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(path);
}

QPainterPath roundedRect(double x, double y, double w, double h, double r)
{
    QPainterPath p;
    p.addRoundedRect(QRectF(x, y, w, h), r, r);
    return p;
}

} // namespace

// ---- symbols

SymbolGlyph::SymbolGlyph(WizardSymbol symbol, double points, const QColor& colour, QWidget* parent)
    : QWidget(parent)
    , symbol_(symbol)
    , colour_(colour)
{
    const int side = static_cast<int>(std::ceil(points));
    setFixedSize(side, side);
}

void SymbolGlyph::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paint(painter, symbol_, QRectF(rect()), colour_);
}

void SymbolGlyph::paint(QPainter& painter, WizardSymbol symbol, const QRectF& box, const QColor& colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.topLeft());
    const double s = std::min(box.width(), box.height());
    auto at = [s](double x, double y) { return QPointF(x * s, y * s); };
    QPainterPath fill;
    switch (symbol) {
    case WizardSymbol::checkCircleFill: {
        QPainterPath disc;
        disc.addEllipse(QRectF(0.04 * s, 0.04 * s, 0.92 * s, 0.92 * s));
        QPainterPath check(at(0.29, 0.52));
        check.lineTo(at(0.44, 0.67));
        check.lineTo(at(0.71, 0.36));
        fill = disc.subtracted(stroked(check, 0.11 * s));
        break;
    }
    case WizardSymbol::circle: {
        QPainterPath ring;
        ring.addEllipse(QRectF(0.08 * s, 0.08 * s, 0.84 * s, 0.84 * s));
        fill = stroked(ring, 0.08 * s);
        break;
    }
    case WizardSymbol::handRaisedFill: {
        fill = roundedRect(0.2 * s, 0.44 * s, 0.58 * s, 0.52 * s, 0.2 * s);
        const double fingers[][2] = { { 0.2, 0.26 }, { 0.35, 0.1 }, { 0.5, 0.06 }, { 0.65, 0.16 } };
        for (const auto& f : fingers)
            fill = fill.united(roundedRect(f[0] * s, f[1] * s, 0.13 * s, 0.6 * s, 0.065 * s));
        QPainterPath thumb(at(0.24, 0.82));
        thumb.lineTo(at(0.08, 0.56));
        fill = fill.united(stroked(thumb, 0.14 * s));
        break;
    }
    case WizardSymbol::arrowCirclePath: {
        const QRectF ring(0.14 * s, 0.14 * s, 0.72 * s, 0.72 * s);
        QPainterPath upper;
        upper.arcMoveTo(ring, 20);
        upper.arcTo(ring, 20, 140);
        QPainterPath lower;
        lower.arcMoveTo(ring, 200);
        lower.arcTo(ring, 200, 140);
        fill = stroked(upper, 0.09 * s).united(stroked(lower, 0.09 * s));
        for (double angle : { 160.0, 340.0 }) {
            const double a = qDegreesToRadians(angle);
            const QPointF tip(0.5 * s + 0.36 * s * std::cos(a), 0.5 * s - 0.36 * s * std::sin(a));
            const double dir = angle == 160.0 ? 1 : -1;
            QPainterPath head;
            head.moveTo(tip + QPointF(-0.14 * s, -0.02 * s * dir));
            head.lineTo(tip + QPointF(0.02 * s, 0.14 * s * dir));
            head.lineTo(tip + QPointF(0.13 * s, -0.06 * s * dir));
            head.closeSubpath();
            fill = fill.united(head);
        }
        break;
    }
    case WizardSymbol::warningTriangleFill: {
        QPainterPath triangle(at(0.5, 0.06));
        triangle.lineTo(at(0.97, 0.9));
        triangle.lineTo(at(0.03, 0.9));
        triangle.closeSubpath();
        triangle = triangle.united(stroked(triangle, 0.06 * s));
        QPainterPath mark = roundedRect(0.45 * s, 0.32 * s, 0.1 * s, 0.32 * s, 0.05 * s);
        mark.addEllipse(QRectF(0.445 * s, 0.7 * s, 0.11 * s, 0.11 * s));
        fill = triangle.subtracted(mark);
        break;
    }
    case WizardSymbol::gearArrows: {
        QPainterPath gear;
        gear.addEllipse(QRectF(0.24 * s, 0.24 * s, 0.52 * s, 0.52 * s));
        for (int i = 0; i < 8; ++i) {
            QPainterPath tooth = roundedRect(-0.06 * s, -0.42 * s, 0.12 * s, 0.2 * s, 0.03 * s);
            QTransform turn;
            turn.translate(0.5 * s, 0.5 * s);
            turn.rotate(45.0 * i);
            gear = gear.united(turn.map(tooth));
        }
        QPainterPath hole;
        hole.addEllipse(QRectF(0.38 * s, 0.38 * s, 0.24 * s, 0.24 * s));
        fill = gear.subtracted(hole);
        break;
    }
    case WizardSymbol::downloadOnSquare: {
        QPainterPath tray(at(0.28, 0.42));
        tray.lineTo(at(0.12, 0.42));
        tray.lineTo(at(0.12, 0.9));
        tray.lineTo(at(0.88, 0.9));
        tray.lineTo(at(0.88, 0.42));
        tray.lineTo(at(0.72, 0.42));
        QPainterPath arrow(at(0.5, 0.08));
        arrow.lineTo(at(0.5, 0.66));
        QPainterPath head(at(0.34, 0.5));
        head.lineTo(at(0.5, 0.66));
        head.lineTo(at(0.66, 0.5));
        fill = stroked(tray, 0.08 * s).united(stroked(arrow, 0.08 * s)).united(stroked(head, 0.08 * s));
        break;
    }
    }
    painter.fillPath(fill, colour);
    painter.restore();
}

// ---- filled button

WizardButton::WizardButton(const QString& text, Look look, QWidget* parent)
    : QAbstractButton(parent)
    , look_(std::move(look))
{
    setText(platformText(text));
    setAccessibleName(this->text());
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void WizardButton::setLeading(QWidget* leading)
{
    if (leading_ == leading)
        return;
    delete leading_;
    leading_ = leading;
    if (leading_) {
        leading_->setParent(this);
        leading_->show();
    }
    updateGeometry();
    placeLeading();
    update();
}

QSize WizardButton::contentSize() const
{
    const QFontMetricsF metrics(look_.font);
    double w = metrics.horizontalAdvance(text());
    double h = metrics.height();
    if (leading_) {
        w += leading_->sizeHint().width() + 8;
        h = std::max(h, double(leading_->sizeHint().height()));
    }
    w = std::max(w, double(look_.minContentWidth));
    return { static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(h)) };
}

QSize WizardButton::sizeHint() const
{
    const QSize content = contentSize();
    return QSize(content.width() + 2 * look_.padX, content.height() + 2 * look_.padY)
        .expandedTo(look_.minimum);
}

void WizardButton::placeLeading()
{
    if (!leading_)
        return;
    const QFontMetricsF metrics(look_.font);
    const QSize lead = leading_->sizeHint();
    const double row = lead.width() + 8 + metrics.horizontalAdvance(text());
    const double x = (width() - row) / 2;
    leading_->setGeometry(
        static_cast<int>(std::round(x)), (height() - lead.height()) / 2, lead.width(), lead.height());
}

void WizardButton::resizeEvent(QResizeEvent* event)
{
    QAbstractButton::resizeEvent(event);
    placeLeading();
}

void WizardButton::focusInEvent(QFocusEvent* event)
{
    keyboardFocus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractButton::focusInEvent(event);
}

bool WizardButton::hitButton(const QPoint& pos) const
{
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), look_.radius, look_.radius);
    return shape.contains(QPointF(pos));
}

void WizardButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = look_.fill;
    if (isDown())
        fill = fill.darker(112);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), look_.radius, look_.radius);
    painter.setFont(look_.font);
    painter.setPen(look_.ink);
    const QFontMetricsF metrics(look_.font);
    const double textWidth = metrics.horizontalAdvance(text());
    double x = (width() - textWidth) / 2;
    if (leading_)
        x = leading_->geometry().right() + 1 + 8;
    const double baseline = (height() - metrics.height()) / 2 + metrics.ascent();
    painter.drawText(QPointF(x, baseline), text());
    if (hasFocus() && keyboardFocus_) {
        painter.setPen(QPen(look_.ink, 1, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), look_.radius - 2, look_.radius - 2);
    }
}

// ---- link

WizardLink::WizardLink(const QString& text, const QFont& font, const QColor& colour, QWidget* parent)
    : QAbstractButton(parent)
    , font_(font)
    , colour_(colour)
{
    font_.setUnderline(true);
    setText(platformText(text));
    setAccessibleName(this->text());
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize WizardLink::sizeHint() const
{
    const QFontMetricsF metrics(font_);
    return { static_cast<int>(std::ceil(metrics.horizontalAdvance(text()))) + 2,
        static_cast<int>(std::ceil(metrics.height())) };
}

void WizardLink::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font_);
    painter.setPen(isDown() ? colour_.lighter(130) : colour_);
    const QFontMetricsF metrics(font_);
    painter.drawText(QPointF(1, metrics.ascent()), text());
}

// ---- capsule

WizardCapsule::WizardCapsule(const QString& text, const QFont& font, const QColor& ink, const QColor& fill,
    double padX, double padY, std::optional<WizardSymbol> symbol, QWidget* parent)
    : QWidget(parent)
    , text_(platformText(text))
    , font_(font)
    , ink_(ink)
    , fill_(fill)
    , padX_(padX)
    , padY_(padY)
    , symbol_(symbol)
{
    setAccessibleName(text_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize WizardCapsule::sizeHint() const
{
    const QFontMetricsF metrics(font_);
    double w = metrics.horizontalAdvance(text_) + 2 * padX_;
    if (symbol_)
        w += metrics.height() * 0.8 + 5;
    return { static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(metrics.height() + 2 * padY_)) };
}

void WizardCapsule::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill_);
    const double radius = height() / 2.0;
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
    const QFontMetricsF metrics(font_);
    double x = padX_;
    if (symbol_) {
        const double side = metrics.height() * 0.8;
        SymbolGlyph::paint(painter, *symbol_, QRectF(x, (height() - side) / 2, side, side), ink_);
        x += side + 5;
    }
    painter.setFont(font_);
    painter.setPen(ink_);
    painter.drawText(QPointF(x, (height() - metrics.height()) / 2 + metrics.ascent()), text_);
}

// ---- panel

WizardPanel::WizardPanel(
    double radius, std::optional<QColor> fill, std::optional<QColor> border, QWidget* parent)
    : QWidget(parent)
    , radius_(radius)
    , fill_(fill)
    , border_(border)
{
}

void WizardPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    if (fill_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(*fill_);
        painter.drawRoundedRect(box, radius_, radius_);
    }
    if (border_) {
        painter.setPen(QPen(*border_, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius_ - 0.5, radius_ - 0.5);
    }
}

void placeMark(QWidget* mark, int height)
{
    if (!mark)
        return;
    QSize hint = mark->sizeHint();
    if (!hint.isValid() || hint.height() <= 0)
        hint = mark->size();
    const double ratio = hint.height() > 0 ? double(hint.width()) / hint.height() : 1.0;
    mark->setFixedSize(std::max(1, static_cast<int>(std::round(height * ratio))), height);
}

QFont wizardFont(double points, QFont::Weight weight)
{
    return ui::designFont(points, weight);
}

} // namespace kovra
