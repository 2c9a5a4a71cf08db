// The application's current input event as the follow-me and lease rules read it. A Qt event
// carries no source process or marker; under X11 it carries the X server time, by which the
// hardware input clock's tap knows where that event came from.
#pragma once

#include "app/viewer/control/control_session.h"

#include <cstdint>
#include <optional>

namespace kovra::viewer {

namespace CurrentInput {
/// Starts the hardware input clock and watches the input events the application dispatches
/// (once; main thread).
void watch();
/// The X server time of the last input event the application dispatched; none before one, or
/// off X11.
std::optional<uint32_t> lastEventTime();
/// That event's origin; none when there is no such event or the clock's tap did not see it.
std::optional<control::InputOrigin> origin();
} // namespace CurrentInput

} // namespace kovra::viewer
