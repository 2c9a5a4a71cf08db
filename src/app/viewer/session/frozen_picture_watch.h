// Notices that a live picture stopped changing (or never started) while the link looks up, asks
// the host whether that is expected, and says when to rebuild. A still screen is no fault: the
// host's pong (its capture rate, standby, stall, viewer count) decides. Typing into an unchanging
// picture shortens every budget. Pure state stepped once a second; times are uptime seconds.
#pragma once

#include "app/viewer/control/host_pong.h"

#include <functional>
#include <optional>
#include <string>

namespace kovra {

struct FrozenPictureWatch {
    /// A pong of the host, as received.
    using Pong = viewer::control::HostPong;

    struct Facts {
        double now = 0;
        std::optional<double> lastFrameAt;
        std::optional<double> subscribedAt;
        std::optional<double> lastInputSentAt;
        /// live, not regenerating and not rejoining
        bool linkUp = false;
    };

    struct Action {
        enum class Kind { none, ping, rebuild };
        Kind kind = Kind::none;
        bool noFrame = false; ///< for `ping`: no frame was ever shown
        std::string reason; ///< for `rebuild`: carried into the rejoin's reason
        /// For `rebuild`: where the picture gap starts (last frame, else subscription, else now).
        double lostSince = 0;
    };

    std::optional<double> firstPingAt, lastPingAt, lastActionAt, stillLoggedAt;
    /// The host's latest pong, kept only for a probe: the tick forgets it whenever the picture
    /// is not frozen (frames arriving, link down), since a pong from a moving picture says nothing
    /// of a later freeze.
    std::optional<Pong> pong;
    bool typingLatched = false;

    /// One step; `log` receives the watch's lines for `deviceName`.
    Action tick(const Facts& facts, const std::string& deviceName,
        const std::function<void(const std::string&)>& log);
    /// Forgets the probe (window visible again, cable picture handed back).
    void forgetProbe();
};

} // namespace kovra
