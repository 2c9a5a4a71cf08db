#include "app/shell/dashboard_paint.h"

#include "app/shell/brand.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>
#include <numbers>

namespace kovra::ui {

QFont dashFont(double points, QFont::Weight weight)
{
    QFont f;
    f.setPointSizeF(points);
    f.setWeight(weight);
    return f;
}

QPainterPath roundedRect(const QRectF& rect, double radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

RoundedPanel::RoundedPanel(double radius, QColor (*fill)(), QWidget* parent)
    : QWidget(parent)
    , radius_(radius)
    , fill_(fill)
{
}

void RoundedPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto shape = roundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_);
    p.fillPath(shape, fill_());
    p.setPen(QPen(Brand::line(), 1));
    p.drawPath(shape);
}

QColor withAlpha(QColor colour, double alpha)
{
    colour.setAlphaF(static_cast<float>(colour.alphaF() * alpha));
    return colour;
}

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

QString plainTooltip(const QString& text)
{
    // Forced rich text with the text escaped: markup in a device name shows as typed.
    return QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>");
}

QString plainTitle(const QString& text)
{
    QString out = text;
    return out.replace(QLatin1Char('&'), QLatin1String("&&"));
}

void paintGlyph(QPainter& p, Glyph glyph, const QRectF& box, const QColor& colour, const QColor& second)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double s = std::min(box.width(), box.height());
    const QPointF c = box.center();
    QPen pen(colour, std::max(1.2, s / 9), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (glyph) {
    case Glyph::pin:
    case Glyph::pinFill: {
        QPainterPath head;
        head.addEllipse(QPointF(c.x(), c.y() - s * 0.18), s * 0.22, s * 0.22);
        p.setPen(pen);
        p.setBrush(glyph == Glyph::pinFill ? QBrush(colour) : Qt::NoBrush);
        p.drawPath(head);
        p.drawLine(QPointF(c.x(), c.y() + s * 0.04), QPointF(c.x(), c.y() + s * 0.45));
        break;
    }
    case Glyph::ellipsisCircle: {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(c, s / 2, s / 2);
        p.setBrush(second.isValid() ? second : Qt::white);
        for (int i = -1; i <= 1; ++i)
            p.drawEllipse(QPointF(c.x() + i * s * 0.24, c.y()), s * 0.07, s * 0.07);
        break;
    }
    case Glyph::swapArrows: {
        p.setPen(pen);
        const double w = s * 0.45;
        p.drawLine(QPointF(c.x() - w, c.y() - s * 0.15), QPointF(c.x() + w, c.y() - s * 0.15));
        p.drawLine(QPointF(c.x() - w, c.y() - s * 0.15), QPointF(c.x() - w + s * 0.18, c.y() - s * 0.3));
        p.drawLine(QPointF(c.x() - w, c.y() + s * 0.15), QPointF(c.x() + w, c.y() + s * 0.15));
        p.drawLine(QPointF(c.x() + w, c.y() + s * 0.15), QPointF(c.x() + w - s * 0.18, c.y() + s * 0.3));
        break;
    }
    case Glyph::plus:
        p.setPen(pen);
        p.drawLine(QPointF(c.x() - s * 0.4, c.y()), QPointF(c.x() + s * 0.4, c.y()));
        p.drawLine(QPointF(c.x(), c.y() - s * 0.4), QPointF(c.x(), c.y() + s * 0.4));
        break;
    case Glyph::stack: {
        pen.setWidthF(std::max(1.0, s / 14));
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(c.x() - s * 0.35, c.y() - s * 0.15, s * 0.6, s * 0.45), s * 0.06, s * 0.06);
        p.drawRoundedRect(QRectF(c.x() - s * 0.25, c.y() - s * 0.3, s * 0.6, s * 0.45), s * 0.06, s * 0.06);
        break;
    }
    case Glyph::spinner: {
        pen.setWidthF(std::max(1.5, s / 8));
        p.setPen(pen);
        p.drawArc(QRectF(c.x() - s * 0.4, c.y() - s * 0.4, s * 0.8, s * 0.8), 90 * 16, -270 * 16);
        break;
    }
    }
    p.restore();
}

QString paintFittedText(QPainter& p, const QRectF& box, const QString& text, QFont font, double minScale,
    Qt::Alignment align, const QColor& colour, std::vector<PaintedText>* noted)
{
    const double full = font.pointSizeF();
    double width = QFontMetricsF(font).horizontalAdvance(text);
    if (width > box.width() && width > 0) {
        const double scale = std::max(minScale, box.width() / width);
        font.setPointSizeF(full * scale);
    }
    p.save();
    p.setFont(font);
    p.setPen(colour);
    const QString shown = QFontMetricsF(font).elidedText(text, Qt::ElideRight, box.width());
    PaintedText painted = drawNotedText(p, box, int(align | Qt::TextSingleLine), shown);
    p.restore();
    if (noted) {
        // Elided to fit the box: what is less than the text is what was cut.
        painted.cut = shown != text || lacksGlyph(font, text);
        painted.text = text;
        noted->push_back(painted);
    }
    return shown;
}

} // namespace kovra::ui
