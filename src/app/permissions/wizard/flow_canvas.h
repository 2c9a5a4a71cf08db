// The animated canvas the capability diagrams draw into (132 pt high, at most 30 frames a second,
// one wall clock for every diagram), the motifs they share (screen glyph, flow line, pulse, waves,
// pointer, arrowhead), and the probe that pauses a canvas while its window cannot be seen: hidden,
// minimised, or wholly covered by other windows (X11 tells the cover only without a compositing
// manager; under one a shown window counts as seen).
#pragma once

#include <QColor>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QPainter;
class QPainterPath;

namespace kovra::platform {
class WindowCover;
}

namespace kovra {

/// Reports whether a widget's window is really on screen (shown, not minimised, exposed, not
/// wholly covered); reports come later on the main thread, and only when the answer changed.
class VQOnScreenProbe : public QObject {
    Q_OBJECT
public:
    VQOnScreenProbe(QWidget* watched, std::function<void(bool)> report);
    ~VQOnScreenProbe() override;
    /// The answer now, the cover aside: false without a window.
    static bool visible(const QWidget* widget);
    /// The watched widget's window is wholly covered by others.
    bool covered() const;

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    void watchWindow();
    void publishSoon();

    QPointer<QWidget> watched_;
    QPointer<QWidget> window_;
    QPointer<QObject> handle_;
    std::unique_ptr<platform::WindowCover> cover_;
    WId coverOf_ = 0;
    std::function<void(bool)> report_;
    std::optional<bool> last_;
    bool pending_ = false;
};

/// Seconds of the diagrams' shared clock: since 2001-01-01 00:00:00 UTC.
double diagramClock();

using DiagramDraw = std::function<void(QPainter& painter, QSizeF size, double t)>;

class FlowCanvas : public QWidget {
    Q_OBJECT
public:
    static constexpr int height = 132;
    /// Room drawn below the canvas for strokes that reach past its foot (a screen's base); it
    /// stands for the 10 pt under a page's drawing.
    static constexpr int bleed = 10;
    static constexpr int frameIntervalMs = 33;

    explicit FlowCanvas(DiagramDraw draw, QWidget* parent = nullptr);

    /// Draws one frame at time `t` into a picture of `width` × 132 (what a tick shows).
    QImage frame(int width, double t) const;
    bool onScreen() const { return onScreen_; }
    bool animating() const { return timer_.isActive(); }
    /// Frames painted since the canvas was made.
    int framesDrawn() const { return frames_; }
    /// Replaces the clock (tests); seconds.
    void setClock(std::function<double()> clock) { clock_ = std::move(clock); }
    /// Follows a reduce-motion change.
    void setReduceMotion(bool reduce);

    QSize sizeHint() const override { return { 400, height + bleed }; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void setOnScreen(bool onScreen);
    void sync();

    DiagramDraw draw_;
    std::function<double()> clock_;
    bool reduceMotion_;
    bool onScreen_ = false;
    QTimer timer_;
    VQOnScreenProbe* probe_ = nullptr;
    int frames_ = 0;
};

/// The motifs every diagram shares (coordinates in points, origin top left, y down).
namespace flow {

/// p(t, φ): 0 → 1 → 0 every 5.5 s.
double pulse(double t, double phase);
/// 0.55 + 0.45·p(t, 0).
double pulsingOpacity(double t);
/// −(13·t modulo 1000): in (−1000, 0].
double dashPhase(double t);
QColor alpha(QColor colour, double opacity);
/// The open chevron pointing right with its tip at (tipX, y).
void drawArrowHead(QPainter& painter, double tipX, double y, const QColor& colour);
/// A screen glyph of width s and height h with its top-left corner at (x, y): the outline (and an
/// optional fill), then the stand and the base at 0.65 of the outline colour.
void screenGlyph(QPainter& painter, double x, double y, double s, double h, const QColor& outline,
    std::optional<QColor> fill = std::nullopt);
/// `path` dashed 5 on 5 off, travelling at 13 pt a second, in `accent`.
void flowLine(QPainter& painter, const QPainterPath& path, const QColor& accent, double t);
/// Three arcs around `centre` (radii, from and to angle in radians) with brightness running out.
void waves(QPainter& painter, QPointF centre, const double radii[3], double from, double to,
    const double k[3], const QColor& accent, double t);
void pointerGlyph(QPainter& painter, double px, double py, const QColor& ink, bool dark);
/// Fills then strokes a rounded rectangle (continuous corners), line width `width`.
void roundRect(QPainter& painter, const QRectF& box, double radius, std::optional<QColor> fill,
    std::optional<QColor> stroke, double width = 2, Qt::PenStyle style = Qt::SolidLine,
    std::vector<qreal> dashes = {});
void strokeLine(QPainter& painter, QPointF from, QPointF to, const QColor& colour, double width = 2,
    Qt::PenCapStyle cap = Qt::RoundCap);

} // namespace flow

} // namespace kovra
