// The keyboard shortcut of a menu command, found in a window's own menu bar: the first action
// (depth first, in menu order) with the given object name and a shortcut, written with the
// modifier glyphs (⌃⌥⇧⌘) and the key upper-cased. Answers, misses included, are remembered for
// the process's life. Main thread.
#pragma once

#include <QKeySequence>
#include <QString>

#include <optional>

class QMenuBar;
class QWidget;

namespace kovra::ui::SystemShortcut {

/// Remembered answer for `actionName`, else the search of `menuBar` (none without a menu bar).
std::optional<QString> forAction(const QString& actionName, const QMenuBar* menuBar);
/// The search alone over a menu bar's or menu's actions.
std::optional<QString> search(const QWidget* menu, const QString& actionName);
QString format(const QString& key, Qt::KeyboardModifiers mods);

} // namespace kovra::ui::SystemShortcut
