// The relay leg's park rules and battery dormancy: while nobody watches over the relay, the host
// leaves its relay room and keeps only the wake line; on battery with nobody watching, it stops the
// local media server. Pure decisions; times are seconds of uptime (never wall clock), except the
// recent-attempt window, which the caller measures on its own clock.
#pragma once

#include <optional>
#include <string>

namespace kovra {

namespace RelayParkPolicy {

struct State {
    bool parked = false;
    std::optional<double> noViewerSince;
    std::optional<double> lastJoinAt; ///< last viewer wake or unpark
    std::optional<double> socketDownSince;
    bool operator==(const State&) const = default;
};

struct Facts {
    double now = 0;
    bool wakeLineWanted = false;
    bool wakeLineHealthy = false; ///< open with a pong under 35 s old
    bool legHealthy = false;
    int relayViewers = 0;
    bool recentAttempt = false; ///< a relay join began under 30 s ago
};

enum class ActionKind { none, park, unpark };
struct Action {
    ActionKind kind = ActionKind::none;
    std::string reason;
    /// Stop and drop the wake line (neither wanted nor needed by a parked leg).
    bool dropWakeLine = false;
};

/// Updates the idle and line-down timers, then decides one action.
Action decide(const Facts& facts, State& state);

/// A wake from the line: unpark a parked leg; on a live leg, hold off the next park for 120 s.
/// True when the leg must be unparked.
bool onWake(State& state, double now);

/// After an unpark: not parked, idle cleared, last join now; the line-down time stays.
void noteUnpark(State& state, double now);

} // namespace RelayParkPolicy

/// One battery-dormancy evaluation.
struct DormancyFacts {
    bool dormant = false; ///< switched on and on battery
    bool isRestarting = false;
    bool otherLegSharesCapture = false;
    int localViewers = 0;
    bool serverRunning = false;
    bool recentLanViewer = false; ///< a LAN viewer was seen under 120 s ago
    bool relayEndpointEmpty = false;
    bool relayParked = false;
    bool serverStoppedByDormancy = false;
};
enum class DormancyStep { none, stopServer, startServer, clearFlag };
DormancyStep dormancyStep(const DormancyFacts& facts);

} // namespace kovra
