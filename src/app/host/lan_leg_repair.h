// Whether a stalled Wi-Fi (LAN) leg is repaired now or held: repeated repairs under unchanged
// network, room chroma and viewers back off 40 s, 80 s, then 600 s; any change allows the next at
// once. After a LAN-only restart whose reconnect failed: park the Wi-Fi leg or restart the host.
// Pure: times are monotonic seconds from the caller, so a wall-clock step never holds a repair.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace kovra::LanLegRepairPolicy {

struct Facts {
    /// An absent network becomes "none"; viewers ("lan:…", "cable:…", "relay:…") are kept sorted.
    Facts(std::optional<std::string> network, bool chroma444, std::vector<std::string> viewers);
    std::string network;
    bool chroma444 = false;
    std::vector<std::string> viewers;
    bool operator==(const Facts&) const = default;
    /// What differs from `old`, for log lines ("" when nothing does).
    std::string changes(const Facts& old) const;
};

struct State {
    std::optional<Facts> facts; ///< at the last repair; none before the first
    std::vector<double> sinceChange; ///< repairs since the facts last changed, oldest first
    bool holding = false; ///< the caller reported the current hold
    bool operator==(const State&) const = default;
};

inline constexpr std::array<double, 3> backoff { 40, 80, 600 };

struct Decision {
    bool repair = false; ///< false: hold
    double until = 0; ///< for a hold
    std::string reason;
};
Decision onStall(const State& state, const Facts& facts, double now);
State noteRepair(const State& state, const Facts& facts, double now);

struct OnFailure {
    bool park = false; ///< false: restart the whole host
    std::string reason;
};
OnFailure onReconnectFailed(std::vector<std::string> otherLegViewers);

} // namespace kovra::LanLegRepairPolicy
