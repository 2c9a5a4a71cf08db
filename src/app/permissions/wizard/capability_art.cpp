#include "app/permissions/wizard/capability_art.h"

#include "app/permissions/wizard/flow_canvas.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace kovra {

using namespace flow;

namespace {

// a/b: opacity a in the dark appearance, b in the light one.
QColor fillOf(const QColor& colour, bool dark, double a, double b)
{
    return alpha(colour, dark ? a : b);
}

void fillCircle(QPainter& painter, QPointF centre, double diameter, const QColor& colour)
{
    QPainterPath path;
    path.addEllipse(centre, diameter / 2, diameter / 2);
    painter.fillPath(path, colour);
}

void strokePath(QPainter& painter, const QPainterPath& path, const QColor& colour, double width = 2,
    Qt::PenCapStyle cap = Qt::FlatCap, Qt::PenJoinStyle join = Qt::MiterJoin)
{
    painter.save();
    QPen pen(colour, width, Qt::SolidLine, cap, join);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

void dashedLine(QPainter& painter, QPointF from, QPointF to, const QColor& colour, double width, double on,
    double off, Qt::PenCapStyle cap)
{
    painter.save();
    QPen pen(colour, width, Qt::CustomDashLine, cap);
    pen.setDashPattern({ on / width, off / width });
    painter.setPen(pen);
    painter.drawLine(from, to);
    painter.restore();
}

QPainterPath straight(QPointF from, QPointF to)
{
    QPainterPath path(from);
    path.lineTo(to);
    return path;
}

QWidget* canvas(DiagramDraw draw)
{
    return new FlowCanvas(std::move(draw));
}

template <typename Diagram> QWidget* canvasOf(Diagram diagram)
{
    return canvas([diagram](QPainter& p, QSizeF size, double t) { diagram.draw(p, size, t); });
}

} // namespace

void CrossingDiagram::draw(QPainter& p, QSizeF size, double t) const
{
    const double W = size.width(), cx = W / 2, cy = size.height() / 2;
    const double s = std::min(0.31 * W, 170.0), h = 0.62 * s;
    screenGlyph(p, cx - 46 - s, cy - h / 2, s, h, line);
    screenGlyph(p, cx + 46, cy - h / 2, s, h, accent, fillOf(accent, dark, 0.13, 0.09));
    flowLine(p, straight({ cx - 58, cy }, { cx + 62, cy }), accent, t);
    drawArrowHead(p, cx + 63, cy, accent);
    if (showsPointer)
        pointerGlyph(p, cx - 30, cy - 3, ink, dark);
}

void CaptureDiagram::draw(QPainter& p, QSizeF size, double t) const
{
    const double W = size.width(), cx = W / 2, cy = size.height() / 2;
    const double s = std::min(0.34 * W, 190.0), h = 0.62 * s;
    const double x0 = cx - s / 2 - 34;
    screenGlyph(p, x0, cy - h / 2, s, h, line);
    roundRect(p, QRectF(x0 + 0.16 * s, cy - 0.22 * h, 0.52 * s, 0.46 * h), 4, fillOf(accent, dark, 0.2, 0.14),
        accent, 2, Qt::CustomDashLine, { 4, 3 });
    for (double x : { x0 + 0.16 * s, x0 + 0.68 * s })
        for (double y : { cy - 0.22 * h, cy + 0.24 * h })
            fillCircle(p, { x, y }, 6, accent);
    const double R = x0 + s;
    flowLine(p, straight({ R + 10, cy }, { R + 52, cy }), accent, t);
    drawArrowHead(p, R + 54, cy, accent);
    roundRect(p, QRectF(R + 62, cy - 20, 42, 40), 5, fillOf(accent, dark, 0.16, 0.11),
        alpha(accent, pulsingOpacity(t)));
}

void FilesDiagram::draw(QPainter& p, QSizeF size, double) const
{
    const double cx = size.width() / 2, cy = size.height() / 2;
    const double x0 = cx - 150;
    QPainterPath folder({ x0, cy + 29 });
    folder.lineTo(x0, cy - 21);
    folder.lineTo(x0 + 31.92, cy - 21);
    folder.lineTo(x0 + 39.52, cy - 29);
    folder.lineTo(x0 + 76, cy - 29);
    folder.lineTo(x0 + 76, cy + 29);
    folder.closeSubpath();
    strokePath(p, folder, line, 2, Qt::FlatCap, Qt::RoundJoin);
    for (int i = 0; i < 3; ++i)
        roundRect(p, QRectF(x0 + 102 + 26 * i, cy - 16, 20, 28), 3, fillOf(accent, dark, 0.16, 0.11),
            alpha(accent, 1 - 0.22 * i));
    drawArrowHead(p, x0 + 208, cy, accent);
    roundRect(p, QRectF(x0 + 226, cy - 36.5, 118, 73), 7, fillOf(accent, dark, 0.13, 0.09), accent);
    const QColor foot = alpha(accent, 0.65);
    strokeLine(p, { x0 + 285, cy + 36.5 }, { x0 + 285, cy + 45.5 }, foot, 2, Qt::FlatCap);
    strokeLine(p, { x0 + 266.12, cy + 45.5 }, { x0 + 303.88, cy + 45.5 }, foot, 2, Qt::RoundCap);
}

void MenuBarDiagram::draw(QPainter& p, QSizeF size, double) const
{
    const double W = size.width(), H = size.height();
    const double bw = std::min(0.74 * W, 400.0), bx = (W - bw) / 2, by = (H - 56) / 2 + 30;
    roundRect(p, QRectF(bx, by, bw, 26), 6, fillOf(line, dark, 0.18, 0.12), line, 1.5);
    for (int k = 0; k < 6; ++k) {
        const double x = bx + bw - 29 - 26 * k;
        if (k != 2) {
            roundRect(p, QRectF(x, by + 5.5, 15, 15), 3.5, fillOf(ink, dark, 0.55, 0.45), std::nullopt);
            continue;
        }
        roundRect(p, QRectF(x, by - 30, 15, 15), 3.5, fillOf(accent, dark, 0.28, 0.18), accent);
        roundRect(p, QRectF(x, by + 5.5, 15, 15), 3.5, std::nullopt, alpha(accent, 0.55), 1.5,
            Qt::CustomDashLine, { 3, 3 });
        dashedLine(p, { x + 7.5, by + 2.5 }, { x + 7.5, by - 11 }, accent, 1.5, 3, 3, Qt::RoundCap);
    }
}

void ArrangingDiagram::draw(QPainter& p, QSizeF size, double t) const
{
    const double W = size.width(), cx = W / 2, cy = size.height() / 2;
    const double s = std::min(0.42 * W, 230.0);
    const double x0 = cx - s / 2 + 40, y0 = cy - 0.3 * s;
    screenGlyph(p, x0, y0, s, 0.6 * s, line);
    const double w = (s - 21) / 2, hh = 0.6 * s - 14;
    roundRect(p, QRectF(x0 + 7, y0 + 7, w, hh), 4, std::nullopt, alpha(line, 0.7), 1.5, Qt::CustomDashLine,
        { 3, 3 });
    roundRect(p, QRectF(x0 + 14 + w, y0 + 7, w, hh), 4, fillOf(accent, dark, 0.22, 0.16), accent);
    roundRect(p, QRectF(x0 - 120, cy - 25, 74, 50), 5, fillOf(accent, dark, 0.14, 0.1), accent);
    strokeLine(p, { x0 - 114, cy - 14 }, { x0 - 52, cy - 14 }, alpha(accent, 0.6), 1.5, Qt::FlatCap);
    flowLine(p, straight({ x0 - 38, cy }, { x0 + 14 + 1.4 * w, cy }), accent, t);
    drawArrowHead(p, x0 + 14 + 1.42 * w, cy, accent);
}

void ListeningDiagram::draw(QPainter& p, QSizeF size, double t) const
{
    const double cx = size.width() / 2, cy = size.height() / 2;
    const double x0 = cx - 108;
    roundRect(p, QRectF(x0, cy - 30, 24, 44), 12, fillOf(accent, dark, 0.16, 0.11), accent);
    const QRectF holder(x0 + 12 - 20, cy + 4 - 20, 40, 40);
    QPainterPath arc;
    arc.arcMoveTo(holder, 0);
    arc.arcTo(holder, 0, -180);
    strokePath(p, arc, accent, 2, Qt::RoundCap);
    strokeLine(p, { x0 + 12, cy + 24 }, { x0 + 12, cy + 34 }, accent, 2, Qt::RoundCap);
    const double radii[3] = { 26, 44, 62 }, k[3] = { 0.85, 0.63, 0.41 };
    waves(p, { x0 + 58, cy }, radii, -0.9076, 0.9076, k, accent, t);
}

void LocationDiagram::draw(QPainter& p, QSizeF size, double) const
{
    const double cx = size.width() / 2, cy = 0.52 * size.height();
    const QColor grid = alpha(line, 0.45);
    const double left = cx - 96, right = cx + 96, top = cy - 46, bottom = cy + 46;
    strokeLine(p, { left, cy - 25.76 }, { right, cy - 25.76 }, grid, 2, Qt::FlatCap);
    strokeLine(p, { cx - 53.76, top }, { cx - 53.76, bottom }, grid, 2, Qt::FlatCap);
    strokeLine(p, { left, cy }, { right, cy }, grid, 2, Qt::FlatCap);
    strokeLine(p, { cx, top }, { cx, bottom }, grid, 2, Qt::FlatCap);
    strokeLine(p, { left, cy + 25.76 }, { right, cy + 25.76 }, grid, 2, Qt::FlatCap);
    strokeLine(p, { cx + 53.76, top }, { cx + 53.76, bottom }, grid, 2, Qt::FlatCap);
    roundRect(p, QRectF(left, top, 192, 92), 8, std::nullopt, line);
    QPainterPath area;
    area.addEllipse(QRectF(cx - 42, cy - 30, 84, 60));
    p.fillPath(area, fillOf(accent, dark, 0.16, 0.11));
    p.save();
    QPen dash(alpha(accent, 0.6), 2, Qt::CustomDashLine, Qt::FlatCap);
    dash.setDashPattern({ 2, 2 });
    p.setPen(dash);
    p.drawPath(area);
    p.restore();
    const double y0 = cy - 10;
    QPainterPath pin({ cx, y0 + 22 });
    pin.cubicTo({ cx - 6, y0 + 12 }, { cx - 13, y0 + 4 }, { cx - 13, y0 - 4 });
    pin.arcTo(QRectF(cx - 13, y0 - 17, 26, 26), 180, -180);
    pin.cubicTo({ cx + 13, y0 + 4 }, { cx + 6, y0 + 12 }, { cx, y0 + 22 });
    pin.closeSubpath();
    p.fillPath(pin, accent);
    fillCircle(p, { cx, y0 - 4 }, 9, dark ? alpha(Qt::black, 0.55) : alpha(Qt::white, 0.95));
}

void BluetoothDiagram::draw(QPainter& p, QSizeF size, double t) const
{
    const double W = size.width(), cx = W / 2, cy = size.height() / 2;
    const double s = std::min(0.3 * W, 165.0), h = 0.62 * s;
    const double x0 = cx - s - 52;
    screenGlyph(p, x0, cy - h / 2, s, h, line);
    roundRect(p, QRectF(cx + 62, cy - 30, 44, 60), 10, fillOf(accent, dark, 0.13, 0.09), accent);
    const double bx = cx + 84;
    QPainterPath rune({ bx, cy - 15 });
    rune.lineTo(bx + 9.3, cy - 6.3);
    rune.lineTo(bx - 9.3, cy + 6.3);
    rune.lineTo(bx + 9.3, cy + 6.3);
    rune.lineTo(bx - 9.3, cy - 6.3);
    strokePath(p, rune, accent, 2, Qt::RoundCap, Qt::RoundJoin);
    strokePath(p, straight({ bx, cy - 15 }, { bx, cy + 15 }), accent, 2, Qt::RoundCap, Qt::RoundJoin);
    const double radii[3] = { 20, 34, 48 }, k[3] = { 0.85, 0.63, 0.41 };
    waves(p, { x0 + s + 2, cy }, radii, -0.8029, 0.8029, k, accent, t);
}

void NotificationsDiagram::draw(QPainter& p, QSizeF size, double t) const
{
    const double W = size.width(), cx = W / 2, cy = size.height() / 2;
    const double s = std::min(0.42 * W, 226.0), h = 0.52 * s;
    const double x0 = cx - s / 2, y0 = cy - 5 - h / 2;
    screenGlyph(p, x0, y0, s, h, line);
    strokeLine(p, { x0 + 6, y0 + 12 }, { x0 + s - 6, y0 + 12 }, alpha(line, 0.55), 2, Qt::FlatCap);
    const double bx = x0 + 0.42 * s, bw = 0.52 * s, bm = y0 + 20 + 16;
    roundRect(
        p, QRectF(bx, y0 + 20, bw, 32), 7, fillOf(accent, dark, 0.2, 0.14), alpha(accent, pulsingOpacity(t)));
    roundRect(p, QRectF(bx + 8, bm - 8, 16, 16), 4, accent, std::nullopt);
    roundRect(p, QRectF(bx + 31, bm - 6, 0.62 * (bw - 42), 4), 2, alpha(ink, 0.55), std::nullopt);
    roundRect(p, QRectF(bx + 31, bm + 4, 0.4 * (bw - 42), 4), 2, alpha(ink, 0.32), std::nullopt);
    flowLine(p, straight({ x0 + s + 44, bm }, { x0 + s + 10, bm }), accent, t);
    QPainterPath chevron({ x0 + s + 21, bm - 6 });
    chevron.lineTo(x0 + s + 8, bm);
    chevron.lineTo(x0 + s + 21, bm + 6);
    strokePath(p, chevron, accent, 2, Qt::RoundCap, Qt::RoundJoin);
}

void CalendarDiagram::draw(QPainter& p, QSizeF size, double t) const
{
    const double cx = size.width() / 2, cy = size.height() / 2;
    const double x0 = cx - 156, y0 = cy - 50;
    roundRect(p, QRectF(x0, y0, 116, 100), 8, std::nullopt, line);
    strokeLine(p, { x0, y0 + 24 }, { x0 + 116, y0 + 24 }, line, 2, Qt::FlatCap);
    for (double x : { x0 + 34.8, x0 + 81.2 })
        strokeLine(p, { x, y0 - 7 }, { x, y0 + 5 }, line, 3, Qt::RoundCap);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 5; ++c) {
            const QRectF cell(x0 + 12 + 19.2 * c, y0 + 32 + (64.0 / 3) * r, 13.2, 46.0 / 3);
            if (r == 1 && c == 2)
                roundRect(p, cell, 4, accent, std::nullopt);
            else
                roundRect(p, cell, 3, alpha(ink, 0.18), std::nullopt);
        }
    flowLine(p, straight({ x0 + 128, cy }, { x0 + 170, cy }), accent, t);
    drawArrowHead(p, x0 + 172, cy, accent);
    roundRect(p, QRectF(x0 + 182, cy - 26, 52, 52), 12, fillOf(accent, dark, 0.16, 0.11),
        alpha(accent, pulsingOpacity(t)));
}

void CameraDiagram::draw(QPainter& p, QSizeF size, double t) const
{
    const double cx = size.width() / 2, cy = size.height() / 2;
    const double cc = cx + 22;
    roundRect(p, QRectF(cc - 78, cy - 42, 156, 84), 12, fillOf(accent, dark, 0.1, 0.07), line);
    roundRect(p, QRectF(cc - 26, cy - 54, 46, 16), 5, std::nullopt, line);
    QPainterPath lens;
    lens.addEllipse(QPointF(cc, cy), 30, 30);
    strokePath(p, lens, accent);
    fillCircle(p, { cc, cy }, 38, fillOf(accent, dark, 0.28, 0.2));
    fillCircle(p, { cc, cy }, 14, accent);
    fillCircle(p, { cc + 56 + 4.5, cy - 30 + 4.5 }, 9, accent);
    const double radii[3] = { 16, 30, 44 }, k[3] = { 0.8, 0.59, 0.38 };
    waves(p, { cc - 82, cy }, radii, 2.2340, 4.0492, k, accent, t);
}

void TypingDiagram::draw(QPainter& p, QSizeF size, double t) const
{
    const double cx = size.width() / 2, cy = size.height() / 2;
    const double x0 = cx - 125, y0 = cy - 34;
    roundRect(p, QRectF(x0, y0, 150, 68), 10, fillOf(accent, dark, 0.08, 0.05), line);
    for (double y : { y0 + 8, y0 + 28 })
        for (int c = 0; c < 6; ++c) {
            const QRectF key(x0 + 10 + 22.8 * c, y, 16, 12);
            if (y == y0 + 8 && c == 5)
                roundRect(p, key, 3, accent, std::nullopt);
            else
                roundRect(p, key, 3, std::nullopt, line, 1.5);
        }
    roundRect(p, QRectF(x0 + 32.8, y0 + 48, 84.4, 12), 3, std::nullopt, line, 1.5);
    QPainterPath curve({ x0 + 156, y0 + 14 });
    curve.quadTo({ x0 + 178, cy }, { x0 + 189, cy });
    flowLine(p, curve, accent, t);
    drawArrowHead(p, x0 + 205, cy, accent);
    const QRectF field(x0 + 206, cy - 21, 44, 42);
    const double pulseFill = dark ? 0.12 + 0.08 * pulse(t, 0) : 0.08 + 0.06 * pulse(t, 0);
    roundRect(p, field, 6, alpha(accent, pulseFill), accent);
    strokeLine(p, { field.left() + 10, cy + 4 }, { field.right() - 16, cy + 4 }, accent, 2, Qt::RoundCap);
    strokeLine(p, { field.right() - 13, cy - 6 }, { field.right() - 13, cy + 8 }, accent, 2, Qt::RoundCap);
}

void ContextMenuRowDiagram::draw(QPainter& p, QSizeF size, double t) const
{
    const double cx = size.width() / 2, cy = size.height() / 2;
    const double mw = std::max(120.0, rowLabelWidth + 46);
    const double x0 = cx - (102 + mw) / 2, y0 = cy - 29;
    QPainterPath document({ x0, y0 });
    document.lineTo(x0 + 33, y0);
    document.lineTo(x0 + 46, y0 + 13);
    document.lineTo(x0 + 46, y0 + 58);
    document.lineTo(x0, y0 + 58);
    document.closeSubpath();
    p.fillPath(document, fillOf(accent, dark, 0.1, 0.06));
    strokePath(p, document, line, 2, Qt::FlatCap, Qt::RoundJoin);
    QPainterPath fold({ x0 + 33, y0 });
    fold.lineTo(x0 + 33, y0 + 13);
    fold.lineTo(x0 + 46, y0 + 13);
    strokePath(p, fold, line, 1.5, Qt::FlatCap, Qt::RoundJoin);
    for (double y : { y0 + 26, y0 + 36, y0 + 46 })
        strokeLine(p, { x0 + 9, y }, { x0 + 37, y }, alpha(ink, 0.28), 2, Qt::RoundCap);
    pointerGlyph(p, x0 + 32, cy + 6, ink, dark);
    QPainterPath curve({ x0 + 54, cy - 6 });
    curve.quadTo({ x0 + 72, cy - 6 }, { x0 + 94, cy - 33 });
    flowLine(p, curve, accent, t);
    drawArrowHead(p, x0 + 96, cy - 33, accent);
    const double mx = x0 + 102, mr = mx + mw;
    roundRect(
        p, QRectF(mx, cy - 49.5, mw, 99), 8, dark ? alpha(Qt::white, 0.05) : alpha(Qt::black, 0.03), line);
    const double widths[3] = { 0.74, 0.52, 0.63 };
    for (int i = 0; i < 4; ++i) {
        const double ry = cy - 41.5 + 22 * i;
        if (i == 0) {
            roundRect(p, QRectF(mx + 5, ry, mw - 10, 17), 4, fillOf(accent, dark, 0.24, 0.18),
                alpha(accent, pulsingOpacity(t)), 1.5);
            roundRect(p, QRectF(mx + 12, ry + 4, 9, 9), 2, accent, std::nullopt);
            strokeLine(p, { mx + 27, ry + 8.5 }, { mr - 14, ry + 8.5 }, accent, 2.5, Qt::RoundCap);
        } else {
            strokeLine(p, { mx + 12, ry + 8.5 }, { mx + 12 + widths[i - 1] * (mw - 26), ry + 8.5 },
                alpha(ink, 0.3), 2.5, Qt::RoundCap);
        }
    }
}

namespace VQCapabilityArt {

QWidget* crossing(QColor accent, QColor ink, QColor line, bool dark, bool showsPointer)
{
    return canvasOf(CrossingDiagram { accent, ink, line, dark, showsPointer });
}
QWidget* capture(QColor accent, QColor ink, QColor line, bool dark)
{
    return canvasOf(CaptureDiagram { accent, ink, line, dark });
}

} // namespace VQCapabilityArt

} // namespace kovra
