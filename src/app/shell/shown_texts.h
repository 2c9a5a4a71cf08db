// What a person reads in a window as it stands: the texts of its live widgets (titles, labels,
// buttons, menus, tabs, placeholders, the accessible names of painted texts) and which of them do
// not fit. Read by the screen checks, and written to a file for runs that look from outside.
#pragma once

#include <QColor>
#include <QFont>
#include <QRect>
#include <QString>
#include <QStringList>

#include <vector>

class QPainter;
class QRectF;
class QWidget;

namespace kovra {

/// One text on screen: where it is (window title › widget class or object name), the text, and
/// whether it is cut (wider than its widget, or shortened with "…" from a longer text it holds).
struct ShownText {
    QString where;
    QString text;
    bool cut = false;
    /// Parts the widget keeps as they are (device names, the person's own words).
    QStringList verbatim;
};

/// A text a widget paints itself (a segment's title) at its last paint: the whole text, and
/// whether what was painted is less (elided, or holding a character no font has); with `box`
/// (where, in the widget's coordinates) and `ink` (its pen) the screen check measures its contrast.
struct PaintedText {
    QString text;
    bool cut = false;
    QRect box = {};
    QColor ink = {};
};

/// The texts `root` and every child shown with it show now; a widget not shown within `root`
/// (hidden, or in a hidden parent) shows nothing. Menus: each action's text with the shortcut the
/// menu paints beside it, submenus too. A text is cut too where a character of it is in no font
/// (an empty box on screen), and a placeholder where it is wider than its field.
std::vector<ShownText> shownTexts(const QWidget* root);

/// Notes the texts `widget` painted (call at the end of its paint): shownTexts reads them.
void notePaintedTexts(QWidget* widget, const std::vector<PaintedText>& texts);
/// The texts `widget` noted at its last paint.
std::vector<PaintedText> paintedTexts(const QWidget* widget);
/// Draws `text` in `box` as QPainter::drawText does, in the painter's font and pen, and returns it
/// as a painter notes it: cut where one line is wider than `box` (a wrapped one taller), its box in
/// the widget's units (the painter's scale applied, the screen's pixel ratio not) and the pen.
PaintedText drawNotedText(QPainter& p, const QRectF& box, int flags, const QString& text);

/// Whether a character of `text` (spaces and format marks aside) is in no font `font` falls back
/// to: it shows as an empty box.
bool lacksGlyph(const QFont& font, const QString& text);

/// The words of another system in `text` that this platform would not say: "Mac" (not a product
/// name such as "Mac mini"), "macOS", "Dock", "Applications", "System Settings", "Privacy &
/// Security", "Touch ID", "trackpad", "Finder", "CoreAudio", "Apple", "Sidecar", "iPad", a desktop
/// "Space" (not the Space key), "Mission Control", "globe key", the "Option" and "Command" keys,
/// "Meta" as a key's name (Super here), the key glyphs ⌘ ⌥ ⌃, the code name "Tarnwell", and its
/// tools and places: Spotlight, iPhone, Keychain, Console, LaunchServices, AirPlay, Launchpad,
/// Control Center, Safari, System Preferences, tccutil, "com.apple", "Quit and Reopen",
/// Command-Tab, configd, ServiceManagement, AppKit, "first responder", "Banners", its grant names
/// ("Accessibility" mid-sentence, "Screen Recording", "Input Monitoring"), its "Login Items" pane
/// and "secure input", its "HID point", its keychain's status
/// numbers (-25291 …), app bundles ("My App.app"), plists and launchd, and its language's words in
/// a log line ("Optional(…)", "nil", "deinit", an enum case with a leading dot (".full"), its
/// protocol-buffer type names ("Zadivur_SignalResponse"), its WebRTC framework's class names
/// ("RTCVideoFrame"), a lambda's "operator()" as a function's name, a "user-activity assertion").
/// Parts in `verbatim` are not read.
QStringList foreignWords(const QString& text, const QStringList& verbatim = {});

/// The name a window is known by in reports: its title, else its object name, else its class.
QString windowName(const QWidget* widget);

/// With KOVRA_SHOWN_TEXTS naming a file: appends each text `root` shows that was not written
/// before, one JSON object a line ({"where","text","cut","foreign"}). Without it, nothing.
void recordShownTexts(const QWidget* root);

/// With KOVRA_SHOWN_TEXTS set: records the shown top-level windows once a second, for the whole
/// run (a program looked at from outside). Call once, after the application exists.
void recordShownWindowsWhileRunning();

} // namespace kovra
