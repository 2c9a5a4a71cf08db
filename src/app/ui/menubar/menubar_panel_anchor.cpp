#include "app/ui/menubar/menubar_panel_anchor.h"

#include <algorithm>

namespace kovra {

namespace {

constexpr double kBarStrip = 24;
constexpr double kStripTolerance = 2;
constexpr double kLeastWidth = 20;
constexpr double kLeastHeight = 24;
constexpr double kSlack = 4;

// A frame holds a point when minX ≤ x < maxX and minY ≤ y ≤ maxY.
bool holds(const QRectF& frame, QPointF p)
{
    return frame.left() <= p.x() && p.x() < frame.right() && frame.top() <= p.y() && p.y() <= frame.bottom();
}

const AnchorScreen* screenAt(const QList<AnchorScreen>& screens, QPointF p)
{
    for (const auto& s : screens) {
        if (holds(s.frame, p))
            return &s;
    }
    return nullptr;
}

} // namespace

// In y-up terms a QRectF's top() is minY and bottom() is maxY.
std::optional<QRectF> MenuBarPanelAnchor::rect(
    const QRectF& button, QPointF click, const QList<AnchorScreen>& screens)
{
    const AnchorScreen* clicked = screenAt(screens, click);
    if (!clicked)
        return std::nullopt;
    const QRectF f = clicked->frame;
    const QRectF v = clicked->visible;
    if (click.y() < std::min(f.bottom() - kBarStrip, v.bottom()) - kStripTolerance)
        return std::nullopt;
    const AnchorScreen* buttonScreen = screenAt(screens, button.center());
    if (buttonScreen && buttonScreen->frame == f && f == screens.front().frame)
        return std::nullopt;
    const double w = std::max(kLeastWidth, button.width());
    const double bar = f.bottom() - v.bottom();
    const double h = (bar >= 20 && bar <= 60) ? bar : std::max(kLeastHeight, button.height());
    double x = 0;
    if (!buttonScreen)
        x = click.x() - w / 2;
    else if (buttonScreen->frame == f)
        x = button.right() - w;
    else
        x = f.right() - (buttonScreen->frame.right() - button.right()) - w;
    if (x - kSlack > click.x() || click.x() > x + w + kSlack)
        x = click.x() - w / 2;
    x = std::max(x, f.left());
    x = std::min(f.right() - w, x);
    return QRectF(x, f.bottom() - h, w, h);
}

QRectF toYUp(const QRectF& yDown, double primaryHeight)
{
    return QRectF(yDown.x(), primaryHeight - yDown.y() - yDown.height(), yDown.width(), yDown.height());
}

QRectF toYDown(const QRectF& yUp, double primaryHeight)
{
    return toYUp(yUp, primaryHeight); // the flip is its own inverse
}

QList<AnchorScreen> anchorScreensFromQt(const QList<QRect>& frames, const QList<QRect>& available)
{
    QList<AnchorScreen> out;
    if (frames.isEmpty())
        return out;
    const double primaryHeight = frames.front().height() + frames.front().y();
    for (qsizetype i = 0; i < frames.size(); ++i) {
        const QRect visible = i < available.size() ? available[i] : frames[i];
        out.push_back({ toYUp(QRectF(frames[i]), primaryHeight), toYUp(QRectF(visible), primaryHeight) });
    }
    return out;
}

QRect panelFrameUnder(const QRect& anchor, const QSize& size, const QRect& area)
{
    int x = anchor.center().x() - size.width() / 2;
    // Under the anchor when the anchor is in the upper half of the area, else above it.
    const bool below = anchor.center().y() < area.center().y();
    int y = below ? anchor.bottom() + 1 : anchor.top() - size.height();
    x = std::min(std::max(x, area.left()), area.right() + 1 - size.width());
    y = std::min(std::max(y, area.top()), area.bottom() + 1 - size.height());
    return QRect(QPoint(x, y), size);
}

} // namespace kovra
