// The texts a person reads on screen, in this platform's words: the computer and phone nouns and
// the keys as this keyboard names them. Log lines, keys, wire words and file names keep theirs.
#pragma once

#include <QKeySequence>
#include <QLocale>
#include <QTime>
#include <QString>
#include <QStringList>

namespace kovra {

/// `text` as a Linux desktop says it: "Mac" (this or another of the person's computers) becomes
/// "computer" ("Computer" where a sentence starts or in a title such as "Fit the Other Mac to This
/// Screen"), "Macs" "computers", "iPhone" (any phone) "phone", "iPad" "tablet"; product names ("Mac mini",
/// "MacBook", "iPad Pro") stay. The other desktop's words become this one's: "macOS" "your desktop", "System
/// Settings" "Settings", Dock "task bar", menu bar "tray", Touch ID "fingerprint", Finder "the
/// file manager", trackpad "touchpad"; the code name prefix "Tarnwell: " goes. Key glyphs become the keys' names as the
/// input mapping treats them: ⌘ Super, ⌥ Alt, ⌃ Ctrl, ⇧ Shift, ↩ Enter, joined by "+" ("⌃⌥⇧Esc" →
/// "Ctrl+Alt+Shift+Esc"). Each of `verbatim` (device names, the person's own text) is left as it is.
QString platformText(const QString& text, const QStringList& verbatim = {});

/// A shortcut as this keyboard names its keys, in the order the texts above give them: "Ctrl+Super+F",
/// "Super+," (Qt's own names call Super "Meta" and put it first). Chords are joined by ", ".
QString shortcutText(const QKeySequence& sequence);

/// A time of day as the person's locale writes it, without seconds: "00:49" where the locale counts
/// 24 hours, "12:49 AM" where it writes am/pm.
QString clockText(const QTime& time, const QLocale& locale = QLocale());

} // namespace kovra
