// The heal watchdog's decisions: one tick looks at the local server, the viewer count, capture, the
// LAN, cable and relay legs in a fixed order and picks the repairs, spaced by its clocks. Pure: the
// controller gathers the facts, applies the answer and keeps the state between ticks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

/// Seconds on the controller's clock; the distant past is "never".
inline constexpr double kHealNever = -1e12;

/// One leg's health as its publisher reports it; `exists` false: no publisher.
struct HealLegFacts {
    bool exists = false;
    bool dropped = false; ///< out of its room
    bool stalled = false; ///< joined but not publishing
    bool healthy = false;
    bool permissionDenied = false;
    bool hasViewers = false;
};

/// What the Wi-Fi repair policy says about a stalled LAN leg: hold until a time, or restart.
struct LanStallAnswer {
    bool hold = false;
    std::string reason;
    double until = 0; ///< for a hold
};

struct HealFacts {
    double now = 0;
    bool hasLanIP = false;
    double lastLanHintAt = kHealNever;
    bool serverLaunched = false; ///< a LAN server was launched on a node address
    bool serverExists = false;
    bool serverRunning = false;
    bool isRestarting = false;
    /// The first start is still bringing its legs up: the LAN leg is not missing yet.
    bool startJoining = false;
    /// The last start task's LAN join failed and no LAN leg came since.
    bool lanStartFailed = false;
    bool publishing = false;
    int viewers = 0;
    HealLegFacts lan;
    HealLegFacts cable;
    bool relayHasViewers = false;
    bool captureStalled = false;
    bool firstFrameStalled = false;
    long long frameCount = 0;
    bool statusShowsCapture = false; ///< the status already begins "Screen capture"
    bool lanPresenceLost = false; ///< read after the probe the tick asks for
    std::vector<std::string> otherLegViewers;
    /// Who holds the LAN server's port (`serverPort`); asked only after the server died.
    std::function<std::optional<std::string>()> portHolder;
    std::uint16_t serverPort = 7880;
    /// The Wi-Fi repair policy for a stalled LAN leg; unset: restart.
    std::function<LanStallAnswer()> onLanStall;
};

struct HealState {
    double lastHeal = kHealNever;
    int healStreak = 0;
    double healBackoff = 15;
    double lastRelayHeal = kHealNever;
    int consecutiveStalls = 0;
    std::vector<double> lanOnlyRestarts;
    bool lanRepairHolding = false;
};

enum class HealRepair { none, fullRestart, restartLan };

struct HealTick {
    std::vector<std::string> lines;
    bool publishLanHint = false;
    /// Zero every viewer count and apply standby (rooms empty, count not).
    bool reconcileViewers = false;
    std::optional<std::string> status;
    bool probeLanPresence = false;
    bool clearPresenceLost = false;
    HealRepair repair = HealRepair::none;
    /// Rejoin the cable publisher, with this reason.
    std::optional<std::string> healCable;
    /// The gateway's cable-live flag (set whenever the tick reaches the cable step).
    std::optional<bool> cableLive;
    /// The tick went on to the relay step (relayHealStep follows the park tick).
    bool toRelayStep = false;
};

/// Steps up to the gateway flag. The controller calls the presence probe first when asked and
/// passes its current flag in `facts`; `state` is updated.
HealTick healTick(const HealFacts& facts, HealState& state);

struct RelayHealFacts {
    double now = 0;
    bool endpointEmpty = false;
    bool parked = false;
    bool isRestarting = false;
    std::optional<double> attemptStartedAt;
    HealLegFacts relay;
};
struct RelayHealVerdict {
    bool republish = false;
    std::optional<std::string> line;
};
/// The relay step, after the park tick: republish a missing or broken relay leg at most every 15 s.
RelayHealVerdict relayHealStep(const RelayHealFacts& facts, HealState& state);

/// The presence probe's reading of the local server's "ListParticipants" answer: the host is
/// missing on a 404, or on a 200 with a JSON object whose "participants" (absent: none) does not
/// list `identity`. Every other answer counts as present.
bool lanPresenceMissing(int status, const std::string& body, const std::string& identity);

} // namespace kovra
