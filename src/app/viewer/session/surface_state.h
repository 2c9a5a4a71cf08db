// What a native session's surface shows, read from its controller and control channel: the
// surface's facts in wall time (the controller keeps uptime) and the card, hint and shade texts.
#pragma once

#include "app/viewer/control/control_channel.h"
#include "app/viewer/picture/tarnwell_surface.h"

#include <optional>
#include <string>

namespace kovra {
class TarnwellController;
}

namespace kovra::viewer {

class Clock;

/// What the session keeps beside its controller and channel.
struct SurfaceExtras {
    std::optional<std::string> followParkedFor; ///< the Mac the person now drives this host from
    std::optional<InputIgnoredVerdict::Card> ignoredCard;
    bool navigatorOpen = false;
};

SurfaceState surfaceStateOf(TarnwellController& controller, const control::ControlChannel::State& channel,
    const SurfaceExtras& extras, const Clock& clock);

} // namespace kovra::viewer
