// Keeps a single-purpose window (the home window …) out of window tabs. X11 has no system tabs: a
// window's tabbing mode, identifier and collection flags are our own properties on the top-level
// widget, and the only tab groups are the session tab hosts (SessionTabHost), which hold session
// windows. The guard is an invisible, zero-size child that pins its window each time it moves
// into one (at once and 0.6 s later) and logs what it found and what it left.
#pragma once

#include "app/ui/session/session_windows_mode.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

namespace kovra::ui {

/// Whether a window may join a tab group (the log lines write the names).
enum class TabbingMode : int { automatic = 0, preferred = 1, disallowed = 2 };

/// The collection flags the guard adds: move to the active desktop, shown over full screen.
constexpr uint32_t kMoveToActiveSpace = 0x2;
constexpr uint32_t kFullScreenAuxiliary = 0x100;

struct WindowTabbing {
    TabbingMode mode = TabbingMode::automatic;
    std::string identifier;
    uint32_t behavior = 0;
};

/// The tabbing a window carries (all defaults when nothing was set).
WindowTabbing windowTabbing(const QWidget* window);
void setWindowTabbing(QWidget* window, const WindowTabbing& tabbing);

/// The person's tabbing preference as the log lines write it (0 manual, 1 always, 2 in full
/// screen only): here the app's own session-window mode, "tabs" merging always.
int tabbingPreference(const std::string& sessionWindowsMode);

class WindowTabbingGuard : public QWidget {
    Q_OBJECT
public:
    struct Services {
        std::function<void(const std::string&)> log;
        EnvironmentReader environment = processEnvironment;
        /// The session-window mode (default: `viewerSessionWindowsMode()`).
        std::function<std::string()> mode;
    };

    /// A guard pinning its window to `identifier`; place it in the window's content.
    WindowTabbingGuard(std::string identifier, Services services, QWidget* parent = nullptr);

    /// The pinning: once it is in a window, logs the first attach and (unless switched off by
    /// KOVRA_TABGUARD_OFF=1) pins the window and takes it out of a tab group of two or more.
    void enforce();
    /// True when KOVRA_TABGUARD_OFF is exactly "1" (read afresh).
    bool disabledForControl() const;
    /// The window the guard's content belongs to: its top-level, or the session page when the
    /// content sits in a tab host; none while the guard has no parent.
    QWidget* guardedWindow() const;

protected:
    bool event(QEvent* event) override;

private:
    void movedIntoWindow();
    void log(const std::string& line) const;

    std::string tabIdentity_;
    bool loggedFirstAttach_ = false;
    Services services_;
    QWidget* lastWindow_ = nullptr;
};

} // namespace kovra::ui
