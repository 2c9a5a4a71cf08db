#pragma once
// Which input device sent a pointer button event the app's windows are handed, on X11: Qt keeps
// only the master pointer of an XInput 2 event, so the button events are read as they come in
// (a native event filter on the main thread) with their source device, and a device is judged by
// its kind (a physical device, or an XTEST device: a program's fake input, this app's viewers'
// and the agent's included). Main thread.

#include <cstdint>
#include <optional>

namespace kovra::platform {

enum class InputSourceKind { physical, synthetic, unknown };

class PointerSources {
public:
    struct Press {
        uint16_t sourceDevice = 0; ///< the XInput 2 source (slave) device
        double seenAt = 0; ///< monotonic uptime seconds when the app was handed it
    };
    /// Starts reading the button events (once; nothing off the xcb platform).
    static void watch();
    /// The button release of X button `button` at X server time `xTime` the app is handling,
    /// taken once: the oldest of those not yet asked for. None when no such XInput 2 event came
    /// (core events carry no device) or it was asked for already.
    static std::optional<Press> releaseAt(uint32_t xTime, int button);
    /// The device's kind, asked of the X server now: unknown off X11 or for a device it does
    /// not list.
    static InputSourceKind kindOf(uint16_t deviceId);
};

} // namespace kovra::platform
