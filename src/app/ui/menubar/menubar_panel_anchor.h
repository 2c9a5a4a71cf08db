// Where the host panel hangs: the anchor rule for a click on another screen's tray strip, in a
// y-up global space (origin at the lower left of the first screen), and the panel's frame under
// its anchor in Qt's y-down space.
#pragma once

#include <QList>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSizeF>

#include <optional>

namespace kovra {

/// One screen in y-up coordinates: its frame and the part not covered by panels and bars.
struct AnchorScreen {
    QRectF frame;
    QRectF visible;
};

namespace MenuBarPanelAnchor {
/// The anchor for a click at `click` when the item's frame is `button` (both y-up): none when the
/// panel should hang from the item itself (the click was on the item's own screen, below every
/// tray strip, or off every screen); else a strip of the bar's height at the top of the clicked
/// screen, under the click, kept on that screen.
std::optional<QRectF> rect(const QRectF& button, QPointF click, const QList<AnchorScreen>& screens);
} // namespace MenuBarPanelAnchor

/// Qt's screens (y down) as the rule's list: the first is the primary screen, whose height turns
/// y down into y up.
QList<AnchorScreen> anchorScreensFromQt(const QList<QRect>& frames, const QList<QRect>& available);
QRectF toYUp(const QRectF& yDown, double primaryHeight);
QRectF toYDown(const QRectF& yUp, double primaryHeight);

/// The panel's frame (y down) for `size` under `anchor` on a screen whose free area is `area`:
/// centred under the anchor, above it when the anchor sits at the bottom, kept inside the area.
QRect panelFrameUnder(const QRect& anchor, const QSize& size, const QRect& area);

} // namespace kovra
