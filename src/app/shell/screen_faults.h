// What is wrong with a window as a person sees it: the other desktop's words, cut texts, texts
// laid over each other, texts too faint on their ground, gaps where an icon belongs and claims the
// state contradicts. Read by the screen walk and the scene checks.
#pragma once

#include <QColor>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class QImage;
class QWidget;

namespace kovra {

/// One fault on screen: its kind ("foreign", "cut", "code", "key", "title", "overlap", "contrast",
/// "icon", "claim"),
/// where (window › widget), the text it is about and why it is a fault.
struct ScreenFault {
    QString kind;
    QString where;
    QString text;
    QString why;
    /// "kind: where: "text" why", one line.
    QString line() const;
};

/// The ratio (Brand::contrast) a text must reach against its ground to be read (4.5:1).
constexpr double kReadableContrast = 4.5;

/// Every fault `window` shows now, read from its live widgets and a grab of it (a window shown
/// and painted): foreign words, cut texts, an engine's error code, a key of the settings file
/// ("host.loopbackOnly"), a title the window manager
/// cuts or that names the product twice, two text widgets of the window whose rectangles
/// intersect, a text whose foreground is below kReadableContrast against the colour painted
/// behind it (a painted text too, where its painter noted its box and pen; the caption of a
/// control that is off is exempt, a greyed label on its own is not), and the
/// windows open over it (popups, panels) that cover one of its texts.
std::vector<ScreenFault> screenFaults(QWidget* window);

/// The symbols painted so far with no icon (RibbonSymbols::missed()).
std::vector<ScreenFault> missedIconFaults();

/// A claim a screen makes that holds only while a fact holds: a text that matches `says` while
/// `holds()` is false is a fault. `onlyChecked` narrows it to a checked button or switch
/// and the labels beside it.
struct ScreenClaim {
    QString says;
    QString fact;
    std::function<bool()> holds;
    bool onlyChecked = false;
};

/// The claims among `window`'s texts that their facts contradict, and every text or tip that
/// gives as its own shortcut ("Settings  Super+,", "(Ctrl+K)") a chord nothing in the app binds:
/// no action, no QShortcut, none of `alsoBound` (chords held outside Qt, "Ctrl+Alt+Super+L").
std::vector<ScreenFault> claimFaults(
    const QWidget* window, const std::vector<ScreenClaim>& claims, const QStringList& alsoBound = {});

} // namespace kovra
