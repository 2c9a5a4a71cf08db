#include "app/viewer/bar/bar_placing.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kovra::BarPlacing {

bool effectiveCompact(bool storeCompact, BarAnchor anchor)
{
    return storeCompact || BarAnchors::isSide(anchor);
}

double topInset(bool belowMenuBar, double t)
{
    if (!belowMenuBar)
        return 0;
    return t <= 24 ? 32 : std::min(t + 8, 48.0);
}

double dockInset(const std::optional<std::string>& orientation, std::optional<double> tileSize)
{
    const std::string side = orientation.value_or("bottom");
    if (!side.empty() && side != "bottom")
        return 0;
    if (!tileSize || !std::isfinite(*tileSize))
        return 12;
    return std::min(152.0, std::max(12.0, *tileSize / 4));
}

double verticalShift(BarAnchor anchor, double topInset, double dockInset)
{
    if (BarAnchors::isTopRow(anchor))
        return topInset;
    if (BarAnchors::isBottomRow(anchor))
        return -dockInset;
    if (anchor == BarAnchor::leadingTop || anchor == BarAnchor::trailingTop)
        return 52;
    if (anchor == BarAnchor::leadingBottom || anchor == BarAnchor::trailingBottom)
        return -52 - dockInset;
    return 0;
}

QPointF restingCenter(BarAnchor anchor, const QSizeF& container, QSizeF bar, double topInset)
{
    // Not measured yet: zero, or Qt's invalid size.
    if (!bar.isValid() || (bar.width() == 0 && bar.height() == 0))
        bar = QSizeF(260, 34);
    const double W = container.width();
    const double H = container.height();
    const double hw = std::min(W - 16, bar.width()) / 2;
    const double hh = bar.height() / 2;
    double x = W / 2;
    if (BarAnchors::isLeading(anchor))
        x = hw + 8;
    else if (BarAnchors::isTrailing(anchor))
        x = W - 8 - hw;
    double y = H / 2;
    if (BarAnchors::isTopRow(anchor) || anchor == BarAnchor::leadingTop || anchor == BarAnchor::trailingTop)
        y = hh + 8;
    else if (BarAnchors::isBottomRow(anchor) || anchor == BarAnchor::leadingBottom
        || anchor == BarAnchor::trailingBottom)
        y = H - 8 - hh;
    if (BarAnchors::isTopRow(anchor))
        y += topInset;
    else if (anchor == BarAnchor::leadingTop || anchor == BarAnchor::trailingTop)
        y += 52;
    else if (anchor == BarAnchor::leadingBottom || anchor == BarAnchor::trailingBottom)
        y -= 52;
    return QPointF(x, y);
}

BarAnchor target(BarAnchor stored, const QPointF& dragged, const QSizeF& container, QSizeF barSize,
    double topInset, const std::vector<BarAnchor>& available)
{
    if (container.width() <= 0 || container.height() <= 0 || available.empty())
        return BarAnchor::topCenter;
    const QPointF rest = restingCenter(stored, container, barSize, topInset);
    const bool storedAvailable = std::find(available.begin(), available.end(), stored) != available.end();
    if (storedAvailable && std::hypot(dragged.x() - rest.x(), dragged.y() - rest.y()) <= 8)
        return stored;
    BarAnchor best = available.front();
    double bestDistance = std::numeric_limits<double>::infinity();
    for (const BarAnchor a : available) {
        const QPointF c = BarAnchors::zoneRect(a, container, topInset).center();
        const double d = std::hypot(dragged.x() - c.x(), dragged.y() - c.y());
        if (d < bestDistance) {
            bestDistance = d;
            best = a;
        }
    }
    return best;
}

std::string accessibilityLabel(BarAnchor anchor)
{
    return "Session bar, " + BarAnchors::label(anchor) + ". Drag to move.";
}

std::string tooltip(BarAnchor anchor)
{
    return BarAnchors::label(anchor) + ". Drag to snap it to any of the twelve positions; Escape cancels.";
}

} // namespace kovra::BarPlacing
