// The app's bundled glyphs (the ribbon's items, the settings window's panes, the reconnect
// checklist's rows), drawn as small vector shapes from their symbol names, so every item has a
// recognisable mark at any scale without image files.
#pragma once

#include <QColor>
#include <QRectF>
#include <QString>

class QPainter;

namespace kovra::ui {

namespace RibbonSymbols {
/// Draws `name` centred in `box`; an unknown name draws its first letter in a ring.
void paint(QPainter& painter, const QRectF& box, const QString& name, const QColor& colour);
} // namespace RibbonSymbols

} // namespace kovra::ui
