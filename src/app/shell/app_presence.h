// Where the app shows itself: the tray ("menu bar") and the taskbar ("Dock"), as the person
// chose under "appPresence".
#pragma once

#include "app/shell/status_item.h"
#include "platform/defaults.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QMenu;

class QTimer;

namespace kovra {

enum class PresenceChoice { dockAndMenuBar = 0, dockOnly = 1, menuBarOnly = 2 };

/// What the windows and the tray do for a choice.
struct PresencePlan {
    bool trayIcon = false;
    bool inTaskbar = false;
    bool operator==(const PresencePlan&) const = default;
};

/// Command-line runs show neither; without a tray host the windows stay in the taskbar even
/// under "menu bar only", so the app never ends up with no way back to it.
PresencePlan presencePlan(PresenceChoice choice, bool commandLineRun, bool trayAvailable);

/// The stored choice at start: missing or unreadable values are dockAndMenuBar, and while the
/// one-time marker is unset the choice is reset to dockAndMenuBar and the marker set.
PresenceChoice loadPresenceChoice(platform::Defaults& defaults);

/// Main thread only.
class AppPresence : public QObject {
    Q_OBJECT
public:
    static constexpr const char* choiceKey = "appPresence";
    static constexpr const char* resetMarkerKey = "appPresenceDockDefault20261018";

    AppPresence(platform::Defaults defaults, bool commandLineRun, QObject* parent = nullptr);
    ~AppPresence() override;

    /// The application's display name, else its name, else "App".
    static QString appName();

    PresenceChoice choice() const { return choice_; }
    PresencePlan plan() const;
    bool trayAvailable() const;

    /// Applies the choice at launch (tray icon, taskbar presence).
    void apply();
    /// Stores and applies a new choice; nothing when it is the current one.
    void set(PresenceChoice choice);
    /// Shows or hides the tray icon; nothing while no tray icon exists.
    void setStatusItemVisible(bool visible);
    /// The app's tray icon, made on first use (hidden until the plan shows it); null when no
    /// tray host runs.
    StatusItem* statusItem();
    /// Makes the tray icon (default: StatusItem::makeTray); tests give a sim. Before first use.
    std::function<std::unique_ptr<StatusItem>()> makeStatusItem;
    /// Takes the icon's clicks (the menu-bar panel); unset: a left click opens the main window
    /// and a right click shows a small menu.
    std::function<void(StatusItem::Button, QPoint)> statusItemClicked;

    /// Opens the main window (set by the part that owns it).
    std::function<void()> openMainWindow;
    /// Quits the application from the tray menu.
    std::function<void()> quit;

    /// A later plain launch or a tray click: bring the main window forward.
    void reopen();
    /// Raises the app's front window and gives it the focus: the active one, else the first shown
    /// window that takes activation. False when none is shown.
    static bool bringFrontWindowForward();

signals:
    void presenceChanged(kovra::PresenceChoice choice);
    /// Whether top-level windows should appear in the taskbar.
    void taskbarPresenceChanged(bool inTaskbar);
    /// A tray host started after the app: the icon exists now (the tray's panel may attach).
    void trayAppeared();

private:
    void ensureTrayIcon();

    platform::Defaults defaults_;
    bool commandLineRun_;
    PresenceChoice choice_;
    void showDefaultMenu(QPoint at);

    /// While the plan wants a tray and none runs: looks again every two seconds.
    void watchForTray();

    std::unique_ptr<StatusItem> tray_;
    QTimer* trayWatch_ = nullptr;
    bool trayMade_ = false;
    bool noTrayLogged_ = false;
};

/// The "Show In" submenu of the app menu and the tray's menus over the presence: "Dock and menu
/// bar", "Dock only", "Menu bar only", the current one ticked as it changes anywhere.
struct PresenceCommands {
    AppPresence& presence;
    QMenu* menu(QWidget* parent = nullptr) const;
};

/// Session windows in "menu bar only" presence.
class DockPresence {
public:
    using LogSink = std::function<void(const QString&)>;
    /// Before a session window opens: in "menu bar only" the taskbar entry is raised first.
    /// Returns whether it was raised.
    static bool sessionWillOpen(AppPresence& presence, const LogSink& log);
};

} // namespace kovra
