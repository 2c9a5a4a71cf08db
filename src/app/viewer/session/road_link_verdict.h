// Whether the road link the picture travels over is bad enough to step the stream down, or has
// been clean long enough to step it back up: a pure decision over recent per-second samples and
// link drops (times in seconds since 1970).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct RoadLinkVerdict {
    enum class Kind { stepDown, hold, stepUp };

    /// One per-second link sample.
    struct Sample {
        double at = 0;
        std::optional<double> rttMs;
        std::optional<double> lossPct; ///< over at least 20 packets; none when fewer were counted
        bool dark = false; ///< packets were lost while none arrived
        /// Dark, or every packet lost.
        bool black() const { return dark || (lossPct && *lossPct == 100.0); }
        bool operator==(const Sample&) const = default;
    };

    Kind kind = Kind::hold;
    std::string reason; ///< for a step down

    static RoadLinkVerdict decide(const std::vector<Sample>& samples, const std::vector<double>& drops,
        double now, bool steppedDown, bool atFloor, std::optional<double> lastActionAt);

    bool operator==(const RoadLinkVerdict&) const = default;
};

} // namespace kovra
