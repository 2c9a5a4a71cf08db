// Turns a tear-off link into an open torn-off window: finds the named computer among the
// account's devices, reuses its session or asks for one and waits (20 s), asks the host for a
// fresh window list (8 s, asked again about every 0.9 s), picks the window the link means and
// opens it; with the native seat off it refuses before anything else. Main thread; the waits are
// timers, so the app stays live.
#pragma once

#include "app/viewer/connect/viewer_device.h"
#include "app/viewer/control/tarn_decisions.h"

#include <functional>
#include <optional>
#include <vector>

namespace kovra::viewer::teleport {

struct OpenerParts {
    std::vector<ViewerDevice> devices;
    /// Asks the app to open a session to the device; returns at once.
    std::function<void(const ViewerDevice&)> connect;
    /// The outcome: none when a window opened, else why not.
    std::function<void(std::optional<TarnwellTearoffFailure>)> done;
    /// Whether sessions are shown by the native seat; unset: its own rule (NativeSeat::enabled).
    std::function<bool()> nativeSeatOn;
    /// How long a session asked for is waited for.
    double sessionWaitSeconds = 20.0;
};

namespace TarnwellTearoffOpener {
void open(const TarnwellTearoffLink& link, OpenerParts parts);
} // namespace TarnwellTearoffOpener

} // namespace kovra::viewer::teleport
