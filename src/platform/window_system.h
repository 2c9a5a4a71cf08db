// Top-level windows as the window manager sees them: full screen, minimised (iconic), kept above
// others or on every desktop, activated, and notices when any of that changes. X11 speaks EWMH to
// the running window manager (requests are client messages to the root window, so the manager
// decides and the state properties report what it did); the sim keeps the states in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

/// What the window manager reports for one window.
struct WindowState {
    bool fullScreen = false;
    bool minimized = false; // iconic (in the dock or taskbar)
    bool above = false;
    bool sticky = false; // on every desktop
    bool operator==(const WindowState&) const = default;
};

/// Main thread only. Window ids are native ids (QWidget::winId()).
class WindowSystem {
public:
    using WindowId = std::uint64_t;
    using StateHandler = std::function<void(WindowId, const WindowState&)>;

    virtual ~WindowSystem() = default;
    virtual std::string backendName() const = 0;
    /// True while a window manager that speaks EWMH runs (always for the sim).
    virtual bool managed() = 0;
    /// Asks for full screen on or off; the answer arrives as a state notice.
    virtual void setFullScreen(WindowId window, bool on) = 0;
    /// Asks to minimise the window.
    virtual void minimize(WindowId window) = 0;
    /// Brings the window forward and gives it the focus (also out of the minimised state).
    virtual void activate(WindowId window) = 0;
    virtual void setAbove(WindowId window, bool on) = 0;
    virtual void setSticky(WindowId window, bool on) = 0;
    /// The current state; nullopt for an unknown or destroyed window.
    virtual std::optional<WindowState> state(WindowId window) = 0;
    /// The window that has the focus, when the manager says.
    virtual std::optional<WindowId> activeWindow() = 0;
    /// Calls `handler` on the main thread whenever the window's state changes, until the window
    /// is forgotten or the facility is destroyed. One handler per window; a new one replaces it.
    virtual void watch(WindowId window, StateHandler handler) = 0;
    virtual void forget(WindowId window) = 0;
    /// The virtual desktop in front (EWMH's current desktop); none when the manager does not say.
    virtual std::optional<std::uint32_t> currentDesktop() = 0;
    /// Calls `handler` on the main thread with the new desktop whenever the one in front changes;
    /// one handler, a new one replaces it (an empty one stops the watch).
    virtual void watchDesktop(std::function<void(std::uint32_t)> handler) = 0;
};

enum class WindowSystemBackend { x11, sim };

/// X11: the display `displayName` ($DISPLAY when empty); nullptr when it does not open.
std::unique_ptr<WindowSystem> makeWindowSystem(
    WindowSystemBackend backend, const std::string& displayName = {});

/// The sim: a window manager that grants every request at once and records them; every id is a
/// known window (windowed until told otherwise).
class SimWindowSystem final : public WindowSystem {
public:
    std::string backendName() const override { return "sim"; }
    bool managed() override { return true; }
    void setFullScreen(WindowId window, bool on) override;
    void minimize(WindowId window) override;
    void activate(WindowId window) override;
    void setAbove(WindowId window, bool on) override;
    void setSticky(WindowId window, bool on) override;
    std::optional<WindowState> state(WindowId window) override;
    std::optional<WindowId> activeWindow() override { return active_; }
    void watch(WindowId window, StateHandler handler) override;
    void forget(WindowId window) override;
    std::optional<std::uint32_t> currentDesktop() override { return desktop_; }
    void watchDesktop(std::function<void(std::uint32_t)> handler) override
    {
        desktopHandler_ = std::move(handler);
    }
    /// Switches the desktop in front as the person would, with its notice.
    void switchDesktop(std::uint32_t desktop);

    /// While false, requests are recorded but not granted (a manager that ignores them).
    bool grants = true;
    /// Sets a state as if the manager (or the person) changed it, with its notice.
    void change(WindowId window, WindowState state);
    /// Requests in order: "fullscreen on", "minimize", "activate", "above off", ….
    std::vector<std::string> requests;

private:
    void grant(WindowId window, const std::function<void(WindowState&)>& edit);
    std::map<WindowId, WindowState> states_;
    std::map<WindowId, StateHandler> handlers_;
    std::optional<WindowId> active_;
    std::uint32_t desktop_ = 0;
    std::function<void(std::uint32_t)> desktopHandler_;
};

} // namespace kovra::platform
