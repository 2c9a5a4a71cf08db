// The About window: the app's name, its version and build, kept a window of its own ("kovra-about")
// and opened from the app menu of every window; asking again brings the open one forward.
#pragma once

#include <QKeySequence>
#include <QWidget>

#include <functional>

class QLabel;
class QMenu;
class QMenuBar;

namespace kovra::ui {

class AboutWindow : public QWidget {
    Q_OBJECT
public:
    /// Version and build as the running program carries them (empty: not shown).
    AboutWindow(const QString& version, const QString& build, QWidget* parent = nullptr);
    QLabel* versionLine() const { return version_; }

    /// The one About window of the process, made on first use, shown and raised.
    static AboutWindow* showShared();
    static AboutWindow* shared();

private:
    QLabel* version_;
};

/// The app menu every top-level window of the viewer carries: "About Kovra Desktop", "Settings…"
/// while `appOpenSettings` is set, when
/// `newWindow` is given "New Window" (Meta+N) opening a device picker window, "Your Devices" while
/// `appShowMainWindow` is set, and "Quit Kovra" while `appQuit` is set. With `keysStayHere` it
/// also carries the "Show In" submenu of the app's presence (when `appMenuShowIn` is set) and the
/// quit's Ctrl+Q; session windows leave both out: their keys go to the far computer.
QMenu* addAppMenu(QMenuBar& bar, std::function<void()> newWindow = {}, bool keysStayHere = false);
/// The key that opens the settings window from the app menu (Super+,); the tray names it from here.
QKeySequence settingsShortcut();
/// Opens the settings window (set by the program that has one); while set, every app menu carries
/// "Settings…" (`settingsShortcut()`) after "About Kovra Desktop".
std::function<void()>& appOpenSettings();
/// Builds the "Show In" submenu (set by the program that owns the presence).
std::function<QMenu*(QWidget* parent)>& appMenuShowIn();
/// Brings the app's main window forward (set by the program that has one); while set, every app
/// menu carries "Your Devices" (Meta+0) after its new-window row.
std::function<void()>& appShowMainWindow();
/// Asks the app to quit (set by the program; the app shell's quit rules apply, and a refusal is
/// shown to the person).
std::function<void()>& appQuit();
/// Menu titles in the light ink over a dark window (the session and picker windows).
void inkMenuBarOnDark(QMenuBar& bar);

} // namespace kovra::ui
