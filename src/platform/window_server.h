// Every program's top-level windows as the window manager stacks them, for window teleport: the
// list front first with each window's process, title, layer, owner (a dialog's parent) and
// on-screen state; moving, resizing, activating, minimising and closing them; the window holding
// the keyboard focus; a notice whenever the stacking or a window's properties change. X11 reads
// EWMH (the manager's stacking list, _NET_WM_PID, window types, WM_TRANSIENT_FOR) and asks the
// manager through client messages; the sim (SimWindowServer) keeps scripted windows in memory.
#pragma once

#include "platform/screen_capture.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

/// One top-level window. Frames are the window's own (no decoration), desktop coordinates.
struct ServerWindow {
    uint32_t windowId = 0;
    int32_t processId = 0; // 0 when not known
    std::string title;
    std::string className; // WM_CLASS class
    CaptureRect frame;
    int64_t level = 0; // the window's layer (types and states mapped as windowServerLevel says)
    std::optional<uint32_t> transientFor; // WM_TRANSIENT_FOR
    bool mapped = false; // viewable
    bool minimized = false; // iconic or hidden by the manager
    double alpha = 1; // _NET_WM_WINDOW_OPACITY
    std::optional<std::pair<int, int>> minimumSize; // WM_NORMAL_HINTS
    bool operator==(const ServerWindow&) const = default;
    bool isOnScreen() const { return mapped && !minimized; }
};

/// Layer of a window from its EWMH types and states: NORMAL/DIALOG 0; UTILITY, TOOLBAR, MENU or
/// state ABOVE 3; DOCK 20; NOTIFICATION, TOOLTIP, POPUP_MENU, DROPDOWN_MENU, COMBO, DND, SPLASH
/// and override-redirect windows 25; DESKTOP -2000 (never listed); BELOW -1.
int64_t windowServerLevel(
    const std::vector<std::string>& types, const std::vector<std::string>& states, bool overrideRedirect);

class WindowServer {
public:
    virtual ~WindowServer() = default;
    virtual std::string backendName() const = 0;
    /// All top-level windows, front first, mapped or not; nullopt when the list cannot be read.
    virtual std::optional<std::vector<ServerWindow>> windows() = 0;
    virtual std::optional<ServerWindow> window(uint32_t windowId) = 0;
    /// The process owning what is on top at a desktop point (a managed window, a menu or any other
    /// override-redirect window); nullopt when nothing or an unknown client is there.
    virtual std::optional<int32_t> processAt(double x, double y) = 0;
    /// The top-level window holding the keyboard focus.
    virtual std::optional<uint32_t> focusedWindow() = 0;
    /// Raises, unminimises and focuses the window (asked of the manager).
    virtual bool activate(uint32_t windowId) = 0;
    /// Moves and resizes the window's own area (not its decoration).
    virtual bool moveResize(uint32_t windowId, const CaptureRect& frame) = 0;
    virtual bool minimize(uint32_t windowId) = 0;
    /// Asks the window to close (the manager sends WM_DELETE_WINDOW).
    virtual bool close(uint32_t windowId) = 0;
    /// Toggles the manager's maximised state.
    virtual bool toggleMaximized(uint32_t windowId) = 0;
    /// Sends a synthetic pointer event to the window itself (some programs ignore such events):
    /// type 4 press, 5 release, 6 motion (X event numbers), at a desktop point, X button 1-7.
    virtual bool sendPointer(uint32_t windowId, int type, double x, double y, int button) = 0;
    /// Sends a synthetic key event to the window itself, whatever holds the keyboard focus (some
    /// programs ignore such events): an X keycode, pressed or released, with core modifier bits
    /// (1 Shift, 4 Control, 8 Mod1, 64 Mod4).
    virtual bool sendKey(uint32_t windowId, uint8_t keycode, uint16_t state, bool press) = 0;
    /// Returns once the window's program has handled every event sent to it before (it answered
    /// a ping); false when it takes no pings or did not answer within `limit`.
    virtual bool waitForClient(uint32_t windowId, std::chrono::milliseconds limit) = 0;
    /// Calls `handler` (on the facility's own thread) after the stacking or any window's
    /// properties changed; an empty handler stops the notices.
    virtual void setChangeHandler(std::function<void()> handler) = 0;
};

enum class WindowServerBackend { x11, sim };

/// X11: the display `displayName` ($DISPLAY when empty); nullptr when it does not open.
std::shared_ptr<WindowServer> makeWindowServer(
    WindowServerBackend backend, const std::string& displayName = {});

/// The sim: windows a test places; requests change them at once (a window may keep a minimum size).
class SimWindowServer final : public WindowServer {
public:
    std::string backendName() const override { return "sim"; }
    std::optional<std::vector<ServerWindow>> windows() override;
    std::optional<ServerWindow> window(uint32_t windowId) override;
    std::optional<uint32_t> focusedWindow() override;
    std::optional<int32_t> processAt(double x, double y) override;
    bool activate(uint32_t windowId) override;
    bool moveResize(uint32_t windowId, const CaptureRect& frame) override;
    bool minimize(uint32_t windowId) override;
    bool close(uint32_t windowId) override;
    bool toggleMaximized(uint32_t windowId) override;
    bool sendPointer(uint32_t windowId, int type, double x, double y, int button) override;
    /// Recorded as "key 7 38 1 press".
    bool sendKey(uint32_t windowId, uint8_t keycode, uint16_t state, bool press) override;
    bool waitForClient(uint32_t, std::chrono::milliseconds) override { return true; }
    void setChangeHandler(std::function<void()> handler) override;

    /// Puts the window in front (or replaces it in place when it exists).
    void place(const ServerWindow& window);
    void remove(uint32_t windowId);
    /// While set, windows() answers nullopt.
    void setUnreadable(bool unreadable);
    /// While false, activation is recorded but changes nothing (a manager that keeps it hidden).
    void setActivationGranted(bool granted);
    /// Requests in order: "activate 7", "moveResize 7 10,20 300x200", "minimize 7", "close 7".
    std::vector<std::string> requests() const;

private:
    void changed();
    mutable std::mutex lock_;
    std::vector<ServerWindow> windows_; // front first
    std::optional<uint32_t> focused_;
    bool unreadable_ = false;
    bool activationGranted_ = true;
    std::vector<std::string> requests_;
    std::function<void()> handler_;
};

} // namespace kovra::platform
