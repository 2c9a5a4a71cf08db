#include "app/shell/ribbon_symbols.h"

#include "app/shell/diag_log.h"

#include <QDir>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStandardPaths>

#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace kovra::ui::RibbonSymbols {

namespace {

using Draw = std::function<void(QPainter&, const QRectF&)>;

// Every drawing works in a unit box (0…1) mapped onto the glyph's square.
QPointF at(const QRectF& b, double x, double y)
{
    return { b.left() + x * b.width(), b.top() + y * b.height() };
}
QRectF box(const QRectF& b, double x, double y, double w, double h)
{
    return { at(b, x, y), QSizeF(w * b.width(), h * b.height()) };
}
void line(QPainter& p, const QRectF& b, double x1, double y1, double x2, double y2)
{
    p.drawLine(at(b, x1, y1), at(b, x2, y2));
}
void chevron(QPainter& p, const QRectF& b, double x1, double y1, double x2, double y2, double x3, double y3)
{
    const QPointF pts[] = { at(b, x1, y1), at(b, x2, y2), at(b, x3, y3) };
    p.drawPolyline(pts, 3);
}
void screen(QPainter& p, const QRectF& b, double x, double y, double w, double h)
{
    p.drawRoundedRect(box(b, x, y, w, h), b.width() * 0.06, b.width() * 0.06);
}

const std::map<QString, Draw>& drawings()
{
    static const std::map<QString, Draw> all {
        { "magnifyingglass",
            [](QPainter& p, const QRectF& b) {
                p.drawEllipse(box(b, 0.12, 0.12, 0.55, 0.55));
                line(p, b, 0.6, 0.6, 0.88, 0.88);
            } },
        { "chevron.down",
            [](QPainter& p, const QRectF& b) { chevron(p, b, 0.22, 0.38, 0.5, 0.66, 0.78, 0.38); } },
        { "chevron.up.circle.fill",
            [](QPainter& p, const QRectF& b) {
                p.drawEllipse(box(b, 0.08, 0.08, 0.84, 0.84));
                chevron(p, b, 0.3, 0.58, 0.5, 0.38, 0.7, 0.58);
            } },
        { "cursorarrow",
            [](QPainter& p, const QRectF& b) {
                const QPointF pts[] = { at(b, 0.3, 0.12), at(b, 0.3, 0.8), at(b, 0.46, 0.64),
                    at(b, 0.58, 0.88), at(b, 0.68, 0.83), at(b, 0.56, 0.6), at(b, 0.76, 0.6) };
                p.drawPolygon(pts, 7);
            } },
        { "doc.on.clipboard",
            [](QPainter& p, const QRectF& b) {
                screen(p, b, 0.2, 0.18, 0.6, 0.72);
                screen(p, b, 0.36, 0.1, 0.28, 0.14);
            } },
        { "keyboard",
            [](QPainter& p, const QRectF& b) {
                screen(p, b, 0.08, 0.26, 0.84, 0.5);
                for (double x : { 0.22, 0.38, 0.54, 0.7 })
                    line(p, b, x, 0.4, x + 0.06, 0.4);
                line(p, b, 0.3, 0.6, 0.7, 0.6);
            } },
        { "display",
            [](QPainter& p, const QRectF& b) {
                screen(p, b, 0.1, 0.16, 0.8, 0.54);
                line(p, b, 0.5, 0.7, 0.5, 0.84);
                line(p, b, 0.32, 0.84, 0.68, 0.84);
            } },
        { "display.2",
            [](QPainter& p, const QRectF& b) {
                screen(p, b, 0.06, 0.14, 0.56, 0.42);
                screen(p, b, 0.38, 0.4, 0.56, 0.42);
            } },
        { "desktopcomputer",
            [](QPainter& p, const QRectF& b) {
                screen(p, b, 0.08, 0.14, 0.84, 0.58);
                line(p, b, 0.4, 0.84, 0.6, 0.84);
            } },
        { "aspectratio",
            [](QPainter& p, const QRectF& b) {
                screen(p, b, 0.08, 0.22, 0.84, 0.56);
                chevron(p, b, 0.22, 0.46, 0.22, 0.34, 0.34, 0.34);
                chevron(p, b, 0.66, 0.66, 0.78, 0.66, 0.78, 0.54);
            } },
        { "arrow.up.left.and.arrow.down.right",
            [](QPainter& p, const QRectF& b) {
                line(p, b, 0.2, 0.2, 0.8, 0.8);
                chevron(p, b, 0.2, 0.44, 0.2, 0.2, 0.44, 0.2);
                chevron(p, b, 0.56, 0.8, 0.8, 0.8, 0.8, 0.56);
            } },
        { "arrow.up.left.and.down.right.magnifyingglass",
            [](QPainter& p, const QRectF& b) {
                p.drawEllipse(box(b, 0.12, 0.12, 0.6, 0.6));
                line(p, b, 0.64, 0.64, 0.88, 0.88);
                line(p, b, 0.3, 0.3, 0.54, 0.54);
            } },
        { "eye.slash",
            [](QPainter& p, const QRectF& b) {
                p.drawEllipse(box(b, 0.1, 0.3, 0.8, 0.4));
                p.drawEllipse(box(b, 0.4, 0.4, 0.2, 0.2));
                line(p, b, 0.16, 0.16, 0.84, 0.84);
            } },
        { "bolt",
            [](QPainter& p, const QRectF& b) {
                const QPointF pts[] = { at(b, 0.58, 0.08), at(b, 0.26, 0.54), at(b, 0.48, 0.54),
                    at(b, 0.42, 0.92), at(b, 0.74, 0.44), at(b, 0.52, 0.44) };
                p.drawPolygon(pts, 6);
            } },
        { "macwindow.on.rectangle",
            [](QPainter& p, const QRectF& b) {
                screen(p, b, 0.06, 0.3, 0.62, 0.56);
                screen(p, b, 0.32, 0.12, 0.62, 0.56);
                line(p, b, 0.32, 0.24, 0.94, 0.24);
            } },
        { "macwindow",
            [](QPainter& p, const QRectF& b) {
                screen(p, b, 0.1, 0.16, 0.8, 0.68);
                line(p, b, 0.1, 0.32, 0.9, 0.32);
            } },
        { "mic",
            [](QPainter& p, const QRectF& b) {
                p.drawRoundedRect(box(b, 0.36, 0.08, 0.28, 0.5), b.width() * 0.14, b.width() * 0.14);
                p.drawArc(box(b, 0.24, 0.3, 0.52, 0.42), 180 * 16, 180 * 16);
                line(p, b, 0.5, 0.72, 0.5, 0.9);
            } },
        { "rectangle.3.group",
            [](QPainter& p, const QRectF& b) {
                screen(p, b, 0.08, 0.16, 0.38, 0.3);
                screen(p, b, 0.54, 0.16, 0.38, 0.3);
                screen(p, b, 0.3, 0.56, 0.4, 0.3);
            } },
        { "rectangle.stack",
            [](QPainter& p, const QRectF& b) {
                screen(p, b, 0.12, 0.34, 0.76, 0.52);
                line(p, b, 0.2, 0.24, 0.8, 0.24);
                line(p, b, 0.28, 0.14, 0.72, 0.14);
            } },
        { "lock.shield",
            [](QPainter& p, const QRectF& b) {
                QPainterPath shield;
                shield.moveTo(at(b, 0.5, 0.08));
                shield.lineTo(at(b, 0.84, 0.2));
                shield.quadTo(at(b, 0.84, 0.74), at(b, 0.5, 0.92));
                shield.quadTo(at(b, 0.16, 0.74), at(b, 0.16, 0.2));
                shield.closeSubpath();
                p.drawPath(shield);
                screen(p, b, 0.38, 0.44, 0.24, 0.2);
            } },
        { "lock.open.fill",
            [](QPainter& p, const QRectF& b) {
                screen(p, b, 0.22, 0.46, 0.56, 0.42);
                p.drawArc(box(b, 0.44, 0.12, 0.36, 0.5), 0, 180 * 16);
            } },
        // The bar floating in its own window: two windows, not the frame's restore button.
        { "rectangle.on.rectangle",
            [](QPainter& p, const QRectF& b) {
                screen(p, b, 0.3, 0.14, 0.6, 0.46);
                screen(p, b, 0.1, 0.4, 0.6, 0.46);
            } },
        { "minus.circle.fill",
            [](QPainter& p, const QRectF& b) {
                p.drawEllipse(box(b, 0.08, 0.08, 0.84, 0.84));
                line(p, b, 0.3, 0.5, 0.7, 0.5);
            } },
        { "line.3.horizontal",
            [](QPainter& p, const QRectF& b) {
                for (double y : { 0.3, 0.5, 0.7 })
                    line(p, b, 0.2, y, 0.8, y);
            } },
        { "hare",
            [](QPainter& p, const QRectF& b) {
                p.drawEllipse(box(b, 0.16, 0.4, 0.56, 0.4));
                p.drawEllipse(box(b, 0.6, 0.3, 0.26, 0.24));
                line(p, b, 0.7, 0.3, 0.66, 0.08);
            } },
        { "sparkles",
            [](QPainter& p, const QRectF& b) {
                line(p, b, 0.4, 0.14, 0.4, 0.74);
                line(p, b, 0.1, 0.44, 0.7, 0.44);
                line(p, b, 0.76, 0.62, 0.76, 0.9);
                line(p, b, 0.62, 0.76, 0.9, 0.76);
            } },
        { "star.fill",
            [](QPainter& p, const QRectF& b) {
                QPolygonF star;
                for (int i = 0; i < 10; ++i) {
                    const double r = i % 2 ? 0.2 : 0.45;
                    const double a = -M_PI / 2 + i * M_PI / 5;
                    star << at(b, 0.5 + r * std::cos(a), 0.52 + r * std::sin(a));
                }
                p.drawPolygon(star);
            } },
        { "app.dashed",
            [](QPainter& p, const QRectF& b) {
                p.drawRoundedRect(box(b, 0.14, 0.14, 0.72, 0.72), b.width() * 0.18, b.width() * 0.18);
            } },
        // The settings window's glyphs: pane icons, the info dot, steppers, links.
        { "info.circle",
            [](QPainter& p, const QRectF& b) {
                p.drawEllipse(box(b, 0.08, 0.08, 0.84, 0.84));
                line(p, b, 0.5, 0.46, 0.5, 0.72);
                line(p, b, 0.5, 0.3, 0.5, 0.3);
            } },
        { "questionmark.circle",
            [](QPainter& p, const QRectF& b) {
                p.drawEllipse(box(b, 0.08, 0.08, 0.84, 0.84));
                p.drawArc(box(b, 0.36, 0.24, 0.28, 0.26), 160 * 16, -250 * 16);
                line(p, b, 0.5, 0.5, 0.5, 0.58);
                line(p, b, 0.5, 0.72, 0.5, 0.72);
            } },
        { "exclamationmark.triangle",
            [](QPainter& p, const QRectF& b) {
                const QPointF pts[] = { at(b, 0.5, 0.1), at(b, 0.92, 0.86), at(b, 0.08, 0.86) };
                p.drawPolygon(pts, 3);
                line(p, b, 0.5, 0.38, 0.5, 0.6);
                line(p, b, 0.5, 0.73, 0.5, 0.73);
            } },
        { "minus", [](QPainter& p, const QRectF& b) { line(p, b, 0.2, 0.5, 0.8, 0.5); } },
        // The device picker's three modes: the tile grid, the one-device face, the command list.
        { "square.grid.2x2",
            [](QPainter& p, const QRectF& b) {
                for (double x : { 0.14, 0.54 })
                    for (double y : { 0.14, 0.54 })
                        screen(p, b, x, y, 0.32, 0.32);
            } },
        { "circle", [](QPainter& p, const QRectF& b) { p.drawEllipse(box(b, 0.14, 0.14, 0.72, 0.72)); } },
        { "terminal",
            [](QPainter& p, const QRectF& b) {
                screen(p, b, 0.08, 0.16, 0.84, 0.68);
                chevron(p, b, 0.24, 0.36, 0.38, 0.5, 0.24, 0.64);
                line(p, b, 0.46, 0.64, 0.7, 0.64);
            } },
        { "plus",
            [](QPainter& p, const QRectF& b) {
                line(p, b, 0.2, 0.5, 0.8, 0.5);
                line(p, b, 0.5, 0.2, 0.5, 0.8);
            } },
        { "checkmark",
            [](QPainter& p, const QRectF& b) { chevron(p, b, 0.2, 0.52, 0.42, 0.74, 0.82, 0.28); } },
        { "chevron.right",
            [](QPainter& p, const QRectF& b) { chevron(p, b, 0.36, 0.18, 0.68, 0.5, 0.36, 0.82); } },
        { "person.crop.circle",
            [](QPainter& p, const QRectF& b) {
                p.drawEllipse(box(b, 0.06, 0.06, 0.88, 0.88));
                p.drawEllipse(box(b, 0.36, 0.24, 0.28, 0.28));
                p.drawArc(box(b, 0.22, 0.58, 0.56, 0.4), 20 * 16, 140 * 16);
            } },
        { "person.crop.circle.fill",
            [](QPainter& p, const QRectF& b) {
                const QColor ink = p.pen().color();
                QPainterPath disc;
                disc.addEllipse(box(b, 0.04, 0.04, 0.92, 0.92));
                QPainterPath figure;
                figure.addEllipse(box(b, 0.35, 0.2, 0.3, 0.3));
                QPainterPath shoulders;
                shoulders.moveTo(at(b, 0.18, 0.82));
                shoulders.quadTo(at(b, 0.5, 0.42), at(b, 0.82, 0.82));
                shoulders.closeSubpath();
                figure = figure.united(shoulders).intersected(disc);
                p.fillPath(disc.subtracted(figure), ink);
            } },
        { "dot.radiowaves.left.and.right",
            [](QPainter& p, const QRectF& b) {
                p.setBrush(p.pen().color());
                p.drawEllipse(box(b, 0.44, 0.44, 0.12, 0.12));
                p.setBrush(Qt::NoBrush);
                p.drawArc(box(b, 0.26, 0.26, 0.48, 0.48), 120 * 16, 120 * 16);
                p.drawArc(box(b, 0.26, 0.26, 0.48, 0.48), -60 * 16, 120 * 16);
                p.drawArc(box(b, 0.08, 0.08, 0.84, 0.84), 125 * 16, 110 * 16);
                p.drawArc(box(b, 0.08, 0.08, 0.84, 0.84), -55 * 16, 110 * 16);
            } },
        { "sparkles.tv",
            [](QPainter& p, const QRectF& b) {
                screen(p, b, 0.08, 0.2, 0.84, 0.58);
                line(p, b, 0.34, 0.88, 0.66, 0.88);
                line(p, b, 0.5, 0.36, 0.5, 0.62);
                line(p, b, 0.37, 0.49, 0.63, 0.49);
            } },
        { "chart.bar",
            [](QPainter& p, const QRectF& b) {
                p.drawRect(box(b, 0.14, 0.52, 0.16, 0.34));
                p.drawRect(box(b, 0.42, 0.3, 0.16, 0.56));
                p.drawRect(box(b, 0.7, 0.12, 0.16, 0.74));
            } },
        { "rectangle.portrait.and.arrow.right",
            [](QPainter& p, const QRectF& b) {
                const QPointF door[] = { at(b, 0.56, 0.3), at(b, 0.56, 0.12), at(b, 0.12, 0.12),
                    at(b, 0.12, 0.88), at(b, 0.56, 0.88), at(b, 0.56, 0.7) };
                p.drawPolyline(door, 6);
                line(p, b, 0.34, 0.5, 0.9, 0.5);
                chevron(p, b, 0.74, 0.34, 0.9, 0.5, 0.74, 0.66);
            } },
        { "folder",
            [](QPainter& p, const QRectF& b) {
                const QPointF pts[] = { at(b, 0.08, 0.24), at(b, 0.38, 0.24), at(b, 0.46, 0.34),
                    at(b, 0.92, 0.34), at(b, 0.92, 0.82), at(b, 0.08, 0.82) };
                p.drawPolygon(pts, 6);
            } },
        { "xmark",
            [](QPainter& p, const QRectF& b) {
                line(p, b, 0.26, 0.26, 0.74, 0.74);
                line(p, b, 0.74, 0.26, 0.26, 0.74);
            } },
        // The reconnect checklist's rows.
        { "person.crop.circle",
            [](QPainter& p, const QRectF& b) {
                p.drawEllipse(box(b, 0.08, 0.08, 0.84, 0.84));
                p.drawEllipse(box(b, 0.37, 0.26, 0.26, 0.26));
                p.drawArc(box(b, 0.24, 0.58, 0.52, 0.4), 20 * 16, 140 * 16);
            } },
        { "globe",
            [](QPainter& p, const QRectF& b) {
                p.drawEllipse(box(b, 0.1, 0.1, 0.8, 0.8));
                p.drawEllipse(box(b, 0.32, 0.1, 0.36, 0.8));
                line(p, b, 0.1, 0.5, 0.9, 0.5);
            } },
        { "power",
            [](QPainter& p, const QRectF& b) {
                p.drawArc(box(b, 0.14, 0.18, 0.72, 0.72), 120 * 16, 300 * 16);
                line(p, b, 0.5, 0.1, 0.5, 0.48);
            } },
        { "rectangle.dashed.badge.record",
            [](QPainter& p, const QRectF& b) {
                QPen dashed = p.pen();
                dashed.setStyle(Qt::DashLine);
                p.save();
                p.setPen(dashed);
                p.drawRoundedRect(box(b, 0.08, 0.2, 0.72, 0.52), b.width() * 0.06, b.width() * 0.06);
                p.restore();
                p.setBrush(p.pen().color());
                p.drawEllipse(box(b, 0.62, 0.6, 0.28, 0.28));
            } },
        { "accessibility",
            [](QPainter& p, const QRectF& b) {
                p.drawEllipse(box(b, 0.42, 0.08, 0.16, 0.16));
                line(p, b, 0.16, 0.36, 0.84, 0.36);
                line(p, b, 0.5, 0.36, 0.5, 0.62);
                line(p, b, 0.5, 0.62, 0.32, 0.92);
                line(p, b, 0.5, 0.62, 0.68, 0.92);
            } },
        { "waveform.path.ecg",
            [](QPainter& p, const QRectF& b) {
                const QPointF pts[] = { at(b, 0.06, 0.5), at(b, 0.3, 0.5), at(b, 0.4, 0.22), at(b, 0.54, 0.8),
                    at(b, 0.64, 0.5), at(b, 0.94, 0.5) };
                p.drawPolyline(pts, 6);
            } },
        { "line.diagonal", [](QPainter& p, const QRectF& b) { line(p, b, 0.25, 0.8, 0.75, 0.2); } },
        { "calendar",
            [](QPainter& p, const QRectF& b) {
                screen(p, b, 0.12, 0.18, 0.76, 0.7);
                line(p, b, 0.12, 0.38, 0.88, 0.38);
                line(p, b, 0.32, 0.1, 0.32, 0.26);
                line(p, b, 0.68, 0.1, 0.68, 0.26);
            } },
    };
    return all;
}

// The freedesktop icon each symbol stands for; its "-symbolic" form is drawn in the caller's ink.
// Not a window frame's own button (window-restore and the like): the themes draw those as a small
// glyph in the middle of the icon, a dot at a bar item's size, so such a symbol keeps our drawing.
const std::map<QString, const char*>& freedesktopNames()
{
    static const std::map<QString, const char*> all {
        { "accessibility", "preferences-desktop-accessibility" },
        { "app.dashed", "view-app-grid" },
        { "arrow.clockwise", "view-refresh" },
        { "arrow.counterclockwise", "edit-undo" },
        { "arrow.down", "go-down" },
        { "arrow.down.to.line.compact", "go-bottom" },
        { "arrow.left", "go-previous" },
        { "arrow.left.and.right", "object-flip-horizontal" },
        { "arrow.left.to.line.compact", "go-first" },
        { "arrow.right", "go-next" },
        { "arrow.right.to.line.compact", "go-last" },
        { "arrow.triangle.2.circlepath", "view-refresh" },
        { "arrow.up", "go-up" },
        { "arrow.up.and.down.and.arrow.left.and.right", "list-drag-handle" },
        { "arrow.up.left.and.arrow.down.right", "view-fullscreen" },
        { "arrow.up.left.and.arrow.down.right.circle.fill", "view-fullscreen" },
        { "arrow.up.left.and.down.right.magnifyingglass", "zoom-fit-best" },
        { "arrow.up.right.square", "send-to" },
        { "arrow.up.to.line.compact", "go-top" },
        { "arrow.uturn.backward.circle", "edit-undo" },
        { "aspectratio", "zoom-fit-best" },
        { "bell.badge", "preferences-system-notifications" },
        { "bubble.left.and.exclamationmark.bubble.right", "mail-send" },
        { "cable.connector", "network-wired" },
        { "calendar", "x-office-calendar" },
        { "capsule", "view-restore" },
        { "checkmark", "object-select" },
        { "checkmark.circle.fill", "emblem-ok" },
        { "checkmark.shield", "security-high" },
        { "chevron.down", "pan-down" },
        { "chevron.right", "pan-end" },
        { "chevron.up", "pan-up" },
        { "chevron.up.circle.fill", "go-up" },
        { "circle.fill", "media-record" },
        { "cloud", "weather-overcast" },
        { "cursorarrow", "input-mouse" },
        { "cursorarrow.motionlines", "input-mouse" },
        { "desktopcomputer", "computer" },
        { "display", "video-display" },
        { "display.2", "video-joined-displays" },
        { "doc.on.clipboard", "edit-paste" },
        { "doc.on.doc", "edit-copy" },
        { "doc.text.magnifyingglass", "edit-find" },
        { "dot.radiowaves.left.and.right", "network-wireless" },
        { "exclamationmark.triangle", "dialog-warning" },
        { "eye", "view-reveal" },
        { "eye.slash", "view-conceal" },
        { "folder", "folder" },
        { "gearshape.2", "emblem-system" },
        { "globe", "network-workgroup" },
        { "hand.point.up.left", "input-touchpad" },
        { "hare.fill", "power-profile-performance" },
        { "info.circle", "dialog-information" },
        { "ipad", "input-tablet" },
        { "iphone", "phone" },
        { "keyboard", "input-keyboard" },
        { "keyboard.chevron.compact.down", "input-keyboard" },
        { "laptopcomputer", "computer" },
        { "line.3.horizontal", "open-menu" },
        { "lock.fill", "system-lock-screen" },
        { "lock.open.fill", "changes-allow" },
        { "lock.shield", "security-high" },
        { "macwindow", "window-new" },
        { "magnifyingglass", "system-search" },
        { "menubar.rectangle", "go-top" },
        { "mic", "audio-input-microphone" },
        { "minus", "list-remove" },
        { "minus.circle", "list-remove" },
        { "minus.circle.fill", "list-remove" },
        { "person.2", "system-users" },
        { "person.2.fill", "system-users" },
        { "person.crop.circle", "avatar-default" },
        { "person.crop.circle.fill", "avatar-default" },
        { "person.fill", "avatar-default" },
        { "play.fill", "media-playback-start" },
        { "plus", "list-add" },
        { "plus.circle", "list-add" },
        { "point.3.connected.trianglepath.dotted", "network-transmit-receive" },
        { "power", "system-shutdown" },
        { "questionmark.circle", "help-about" },
        { "rectangle.3.group", "focus-windows" },
        { "rectangle", "window-maximize" },
        { "rectangle.compress.vertical", "window-minimize" },
        { "rectangle.dashed", "selection-mode" },
        { "rectangle.dashed.badge.record", "media-record" },
        { "rectangle.inset.filled", "window-maximize" },
        { "rectangle.portrait.and.arrow.right", "system-log-out" },
        { "rectangle.slash", "action-unavailable" },
        { "rectangle.split.1x2", "view-dual" },
        { "rectangle.split.3x1", "view-paged" },
        { "rectangle.stack", "view-continuous" },
        { "scale.3d", "zoom-fit-best" },
        { "slider.horizontal.3", "preferences-other" },
        { "sparkles.tv", "preferences-desktop-remote-desktop" },
        { "square.fill", "media-playback-stop" },
        { "square.grid.2x2", "view-app-grid" },
        { "square.grid.2x2.fill", "view-app-grid" },
        { "square.grid.3x1.below.line.grid.1x2", "view-app-grid" },
        { "square.grid.3x3.fill", "view-grid" },
        { "star.fill", "starred" },
        { "terminal", "utilities-terminal" },
        { "testtube.2", "applications-science" },
        { "wand.and.stars", "applications-science" },
        { "wifi", "network-wireless" },
        { "xmark", "window-close" },
    };
    return all;
}

// The desktop's icon theme, with Adwaita behind it where the desktop names none (a bare window
// manager leaves Qt at "hicolor") or lacks an icon. Runs once, on the first lookup.
void useDesktopIconTheme()
{
    static std::once_flag once;
    std::call_once(once, [] {
        QStringList paths = QIcon::themeSearchPaths();
        // The offscreen platform searches only the resources; a desktop's platform has these.
        QStringList dataDirs { QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) };
        dataDirs += QString::fromLocal8Bit(qgetenv("XDG_DATA_DIRS")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
        if (dataDirs.size() == 1)
            dataDirs += { QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share") };
        for (const QString& dir : dataDirs) {
            const QString icons = QDir(dir).filePath(QStringLiteral("icons"));
            if (!paths.contains(icons) && QDir(icons).exists())
                paths += icons;
        }
        QIcon::setThemeSearchPaths(paths);
        if (QIcon::themeName().isEmpty())
            QIcon::setThemeName(QStringLiteral("hicolor"));
        QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    });
}

QIcon themeIcon(const QString& name)
{
    const auto hit = freedesktopNames().find(name);
    if (hit == freedesktopNames().end())
        return {};
    useDesktopIconTheme();
    return QIcon::fromTheme(QString::fromLatin1(hit->second) + QStringLiteral("-symbolic"));
}

std::mutex& missedLock()
{
    static std::mutex lock;
    return lock;
}
std::set<QString>& missedNames()
{
    static std::set<QString> names;
    return names;
}

} // namespace

bool has(const QString& name)
{
    return drawings().count(name) > 0 || !themeIcon(name).isNull();
}

QStringList missed()
{
    std::lock_guard guard(missedLock());
    return QStringList(missedNames().begin(), missedNames().end());
}

void paint(QPainter& painter, const QRectF& area, const QString& name, const QColor& colour)
{
    const double side = std::min(area.width(), area.height());
    const QRectF square(area.center().x() - side / 2, area.center().y() - side / 2, side, side);
    if (const QIcon icon = themeIcon(name); !icon.isNull()) {
        // A symbolic icon is a shape on a clear ground: its coverage, filled with the ink.
        const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
        const int pixels = std::max(1, static_cast<int>(std::ceil(side * ratio)));
        QPixmap shape = icon.pixmap(QSize(pixels, pixels));
        if (!shape.isNull()) {
            {
                QPainter tint(&shape);
                tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
                tint.fillRect(shape.rect(), colour);
            }
            painter.save();
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawPixmap(square, shape, QRectF(shape.rect()));
            painter.restore();
            return;
        }
    }
    const auto hit = drawings().find(name);
    if (hit == drawings().end()) {
        // Nothing stands in for a symbol nobody drew: a gap, said once, and a failure in the tests
        // that read missed().
        bool first = false;
        {
            std::lock_guard guard(missedLock());
            first = missedNames().insert(name).second;
        }
        if (first)
            DiagLog::shared().log("ui: no icon for the symbol \"" + name.toStdString() + "\"");
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(colour, std::max(1.0, side * 0.09), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    if (name == "star.fill")
        painter.setBrush(colour);
    hit->second(painter, square);
    painter.restore();
}

} // namespace kovra::ui::RibbonSymbols
