// The settings window as a window of its own: the app menu, then the settings content at 860×640
// (at least 720×480). One per process; closing only hides it, so what the person typed stays.
// Opened from every window's app menu ("Settings…", Meta+,) and the tray. Main thread.
#pragma once

#include <QWidget>

class QMenuBar;

namespace kovra {
class AppPresence;
class AppShell;
} // namespace kovra

namespace kovra::settings {

class SettingsView;
struct SettingsServices;

class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    explicit SettingsWindow(SettingsServices services, QWidget* parent = nullptr);
    SettingsView* view() const { return view_; }
    QMenuBar* menuBar() const { return bar_; }

    /// The one window, made on first use over the app's shared stores, shown, raised and active.
    static SettingsWindow* showShared();
    /// The window when one was made, else null.
    static SettingsWindow* shared();

private:
    QMenuBar* bar_;
    SettingsView* view_;
};

/// Wires the window into the running app: the app menu's "Settings…", the tray's openSettings and
/// the presence controller the Account pane shows.
void installSettingsWindow(AppShell& shell);
void installSettingsWindow(AppPresence* presence);

} // namespace kovra::settings
