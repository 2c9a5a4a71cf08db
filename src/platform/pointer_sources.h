#pragma once
// Where the pointer button events the app's windows are handed came from, on X11, and whether the
// window they landed on could be seen whole, as the app made it, before them. Qt keeps only the
// master pointer of an XInput 2 event and nothing of a core event's "sent" flag, so every button
// press and release is read as it comes in (a native event filter on the main thread) with its
// window, its kind (XInput 2, or a core event: another client's XSendEvent, as the app selects
// XInput 2 on its windows) and its source device; a device is judged by its kind (a physical
// device, or an XTEST device: a program's fake input, this app's viewers' and the agent's
// included). A window being watched is followed through the X server's own reports (never a copy
// a client sent): since when it has been viewable with no other window over any part of it (an
// InputOnly one included; looked at inside its window manager's frame as among the root's
// children), in its place (not moved, resized, restacked or reparented since), whole (no shape of
// it or of its frame cutting part of it away), with no child window another client made, under
// the compositing manager it was first followed under. Main thread.
//
// What X11 cannot tell: a client may fake input through XTEST naming a physical device, and the
// server then reports it as that device's own, raw events included; and any client may draw on any
// window. Nothing an X client reads separates either from the real thing.

#include <cstdint>
#include <functional>
#include <optional>

namespace kovra::platform {

enum class InputSourceKind { physical, synthetic, unknown };

class PointerSources {
public:
    /// A click the X server made: its XInput 2 source device and when the app was handed its release.
    struct Click {
        uint16_t sourceDevice = 0; ///< the XInput 2 source (slave) device
        double seenAt = 0; ///< monotonic uptime seconds
        bool touch = false; ///< a touchscreen's touch (its begin and end), which Qt made a click of
    };
    /// Starts reading the button events (once; nothing off the xcb platform).
    static void watch();
    /// The click of X button `button` on X window `window` that Qt is handling now, known by the X
    /// server times of its press and its release, when every press and every release of those times
    /// on that window the app was handed is one XInput 2 event from one source device (never a
    /// client's sent event). None when one is missing, or when another event
    /// carries the same time (a client's sent copy of the hand's click): which of them Qt handed on
    /// cannot be told.
    static std::optional<Click> clickOn(
        uint32_t window, uint32_t pressTime, uint32_t releaseTime, int button);
    /// The device's kind, asked of the X server now: unknown off X11 or for a device it does
    /// not list.
    static InputSourceKind kindOf(uint16_t deviceId);

    /// Follows top-level X window `window` (once per window; nothing off the xcb platform) until
    /// `forget`. `covered`, when given, hears the id of each window newly found lying over it (or
    /// its frame shaped to cut part of it away). `pressTaken`, when given, hears the id of another
    /// window that took a press of a pointing device made where the pointer lay on it (a window
    /// over it, InputOnly ones too). Neither may follow or forget windows.
    static void watchSight(uint32_t window, std::function<void(uint32_t cover)> covered = {},
        std::function<void(uint32_t taker)> pressTaken = {});
    static void forget(uint32_t window);
    /// How the pointer came to where `device` pressed on followed window `window` at X server time
    /// `pressTime`: by that device's own motion (its XInput 2 raw motion came with the move, or the
    /// pointer has not moved on the window since it was first followed); moved there otherwise (a
    /// warp, which the server reports as the last device's motion with no raw motion, or another
    /// device); or the device's properties (its coordinate transformation, say) changed since the
    /// window was first followed; or, brought there by the device, the pointer's image is hidden
    /// (XFixes) by another program, which may draw a pointer of its own elsewhere. `moved` off X11
    /// and where it cannot be told.
    enum class PointerRoad { byDevice, moved, deviceChanged, cursorHidden };
    /// A `touch` (Click::touch) lands where the finger is, not where the pointer was: it is by the
    /// device when that touchscreen's own raw touch began at the press (a hidden pointer aims no
    /// finger).
    static PointerRoad pointerRoad(uint32_t window, uint16_t device, uint32_t pressTime, bool touch = false);

    /// Monotonic uptime seconds since which `window` has been viewable, reported unobscured by the
    /// X server, with no other viewable window over any part of it in the stacking order, and has
    /// not been moved, resized, restacked, reshaped or given another client's child window, nor seen
    /// the compositing manager change; none when it is not so now (or is not followed). A
    /// compositing manager that ran when it was first followed is the desktop's own.
    static std::optional<double> clearSince(uint32_t window);
};

} // namespace kovra::platform
