// The app's glyphs (the ribbon's items, the settings window's panes, the reconnect checklist's
// rows) by symbol name: the desktop icon theme's symbolic icon for the name, drawn in the caller's
// ink, or where the theme has none a small vector shape of our own.
#pragma once

#include <QColor>
#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;

namespace kovra::ui {

namespace RibbonSymbols {
/// Draws `name` centred in `box` in `colour`; a name with no icon and no drawing draws nothing
/// and is logged once and kept in missed().
void paint(QPainter& painter, const QRectF& box, const QString& name, const QColor& colour);
/// Whether `name` has an icon in the theme or a drawing of ours.
bool has(const QString& name);
/// The names painted so far that had neither, sorted.
QStringList missed();
} // namespace RibbonSymbols

} // namespace kovra::ui
