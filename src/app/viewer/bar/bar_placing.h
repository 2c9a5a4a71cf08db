// The attached bar's placing rules, apart from the widget that acts on them: the insets, where the
// bar rests at its anchor, and which anchor a drag snaps to. Pure; y grows downward.
#pragma once

#include "app/viewer/bar/bar_store.h"

#include <QPointF>
#include <QSizeF>

#include <optional>
#include <string>
#include <vector>

namespace kovra::BarPlacing {

/// Side anchors always draw the compact bar.
bool effectiveCompact(bool storeCompact, BarAnchor anchor);
/// 0 unless the bar keeps clear of the top panel; then 32 for a panel of at most 24, else
/// min(t + 8, 48).
double topInset(bool belowMenuBar, double panelThickness);
/// A bottom dock's reach into a full-screen window: 0 unless it sits at the bottom; then the tile
/// size / 4, at least 12 and at most 152 (12 when the size is unknown).
double dockInset(const std::optional<std::string>& orientation, std::optional<double> tileSize);
/// The vertical shift of the framed bar at its anchor.
double verticalShift(BarAnchor anchor, double topInset, double dockInset);
/// The bar's centre at rest; a bar not yet measured (zero size) counts as 260 × 34.
QPointF restingCenter(BarAnchor anchor, const QSizeF& container, QSizeF barSize, double topInset);
/// The anchor a bar centred at `dragged` snaps to: the stored one for a wiggle of at most 8 points
/// (when it is available), else the available zone whose centre is nearest (ties: the earlier).
BarAnchor target(BarAnchor stored, const QPointF& dragged, const QSizeF& container, QSizeF barSize,
    double topInset, const std::vector<BarAnchor>& available);

/// "Session bar, <label>. Drag to move." and the tooltip.
std::string accessibilityLabel(BarAnchor anchor);
std::string tooltip(BarAnchor anchor);

} // namespace kovra::BarPlacing
