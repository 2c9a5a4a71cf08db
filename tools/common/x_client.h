// X clients that look at programs from outside: an invisible full-screen
// window with the keyboard focus that records the pointer, button, wheel and key events reaching a
// display, grabs of a window's pixels, a named window's lookup and clicks through XTest.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;
struct _XCBKeySymbols;

namespace kovra::glass {

/// One window's pixels as BGRA rows.
struct WindowGrab {
    int width = 0, height = 0;
    std::vector<uint8_t> bgra; // width * 4 bytes a row
    const uint8_t* row(int y) const { return bgra.data() + size_t(y) * size_t(width) * 4; }
};

/// The pixels of `window` (the root window when 0) on `display`; none when it cannot be read.
std::optional<WindowGrab> grabWindow(const std::string& display, uint32_t window = 0);

/// Moves the pointer to (x, y) of the screen and clicks `button` there, as the XTest extension
/// lets a client do; false when the display cannot be reached.
bool fakeClick(const std::string& display, int x, int y, int button);
/// Presses and releases the key of X keycode `keycode` through XTest; false when the display
/// cannot be reached.
bool fakeKey(const std::string& display, uint8_t keycode);

/// A 32-bit client message of type `what` about `window`: to the window manager (through the root
/// window) or to the window itself. A named atom in `atoms` replaces that word of `data`. Returns
/// once the server has delivered it: a client that disconnects right after sending can lose the
/// request when a busy server sees the hang-up first. False when the display cannot be reached or
/// the server refused the message (a window that is gone).
bool sendClientMessage(const std::string& display, uint32_t window, const char* what,
    std::array<const char*, 4> atoms, std::array<uint32_t, 4> data, bool toWindowManager);

/// A visible top-level window whose name begins with `name` (the toolkit may append the application's
/// name); searched through the window manager's frames.
std::optional<uint32_t> windowNamed(const std::string& display, const std::string& name);

/// What a window is called: its WM_NAME (the title alone; _NET_WM_NAME may carry the application's
/// name after it) and the two halves of its WM_CLASS.
struct WindowNames {
    std::string title, instance, className;
};
/// The windows whose names `matches`, breadth first from the root's children down to `maxDepth`
/// levels (0: all); with `viewableOnly`, only those mapped with every ancestor. One connection, no
/// child process.
std::vector<uint32_t> windowsWhere(const std::string& display,
    const std::function<bool(const WindowNames&)>& matches, bool viewableOnly, int maxDepth = 0);

/// Repeated grabs of one corner of a window on one connection (cheap enough for every frame).
class CornerReader {
public:
    explicit CornerReader(const std::string& display);
    ~CornerReader();
    CornerReader(const CornerReader&) = delete;
    CornerReader& operator=(const CornerReader&) = delete;
    /// The `width` × `height` pixels of `window` from (`x`, `y`); none when they cannot be read.
    std::optional<WindowGrab> grab(uint32_t window, int width, int height, int x = 0, int y = 0);

private:
    xcb_connection_t* conn_ = nullptr;
};

/// Mean absolute difference per colour channel of the common top-left part of two grabs.
double meanDifference(const WindowGrab& a, const WindowGrab& b);

class XInputWatch {
public:
    struct Event {
        uint8_t type = 0; // XCB_BUTTON_PRESS, XCB_KEY_PRESS …
        uint32_t detail = 0; // button or keycode
        uint16_t state = 0; // key and button events: the modifier and button mask held (XCB_MOD_MASK_…)
        int16_t x = 0, y = 0;
        uint32_t keysym = 0; // key presses: the keysym under the keyboard mapping of that moment
        std::optional<char32_t> character; // key presses: the character that keysym types
        std::chrono::steady_clock::time_point at;
    };

    /// An input-only window over the whole screen of `display`: it takes the focus and sees every
    /// event without covering what the screen shows.
    explicit XInputWatch(const std::string& display);
    ~XInputWatch();
    XInputWatch(const XInputWatch&) = delete;
    XInputWatch& operator=(const XInputWatch&) = delete;

    bool ok() const { return conn_ != nullptr; }
    /// Reads events (pumping `pump` between looks) until `done` holds, at most `limit`.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& done, std::chrono::milliseconds limit,
        const std::function<void()>& pump = {});
    void clear() { events_.clear(); }
    /// The focus again (a window manager may have moved it).
    void refocus();
    /// Whether this watch holds the display's input focus (key events go to the focus window only).
    bool hasFocus();
    /// Whether a key of `keysym` is down on the display's keyboard now, whichever window has the
    /// focus (the server's key state, as injected input leaves it); none when it cannot be read.
    std::optional<bool> keyDown(uint32_t keysym);

private:
    xcb_connection_t* conn_ = nullptr;
    _XCBKeySymbols* syms_ = nullptr;
    uint32_t window_ = 0;
    std::vector<Event> events_;
};

} // namespace kovra::glass
