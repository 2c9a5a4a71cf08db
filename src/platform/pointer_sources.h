#pragma once
// Where a pointer button release the app's windows are handed came from, on X11, and whether the
// window it landed on could be seen whole before it. Qt keeps only the master pointer of an
// XInput 2 event and nothing of a core event's "sent" flag, so every button release is read as it
// comes in (a native event filter on the main thread) with its window, its kind (XInput 2, or a
// core event: another client's XSendEvent, as the app selects XInput 2 on its windows) and its
// source device; a device is judged by its kind (a physical device, or an XTEST device: a
// program's fake input, this app's viewers' and the agent's included). A window being watched is
// followed through the X server's visibility and stacking reports: since when it has been viewable
// with no other window over any part of it. Main thread.
//
// What X11 cannot tell: a client may fake input through XTEST naming a physical device, and the
// server then reports it as that device's own, raw events included. Nothing an X client reads
// separates it from a hand's.

#include <cstdint>
#include <optional>

namespace kovra::platform {

enum class InputSourceKind { physical, synthetic, unknown };

class PointerSources {
public:
    struct Release {
        bool xinput2 = false; ///< an XInput 2 event (a core event reaches the app only when sent)
        bool sent = false; ///< the X server marked it as sent by a client (XSendEvent)
        uint16_t sourceDevice = 0; ///< the XInput 2 source (slave) device; 0 for a core event
        double seenAt = 0; ///< monotonic uptime seconds when the app was handed it
    };
    /// Starts reading the button events (once; nothing off the xcb platform).
    static void watch();
    /// The button release of X button `button` at X server time `xTime` on X window `window` that
    /// Qt is handling now, taken once: the oldest of those on that window not yet taken, and every
    /// older one on that window with it (Qt hands a window its events in the order they came).
    /// None when no such event came or it was taken already.
    static std::optional<Release> releaseOn(uint32_t window, uint32_t xTime, int button);
    /// The device's kind, asked of the X server now: unknown off X11 or for a device it does
    /// not list.
    static InputSourceKind kindOf(uint16_t deviceId);

    /// Follows top-level X window `window` (once per window; nothing off the xcb platform) until
    /// `forget`.
    static void watchSight(uint32_t window);
    static void forget(uint32_t window);
    /// Monotonic uptime seconds since which `window` has been viewable, reported unobscured by the
    /// X server, with no other viewable window over any part of it in the stacking order; none
    /// when it is not so now (or is not followed).
    static std::optional<double> clearSince(uint32_t window);
};

} // namespace kovra::platform
