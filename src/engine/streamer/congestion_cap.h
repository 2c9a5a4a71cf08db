// The congestion cap: a per-leg two-tier state machine that lowers the shared capture's long edge
// and frame rate while the leg's path is congested, and the fold of every leg's report into one
// ceiling. Pure: the publisher keeps each leg's State and passes the clock in.
#pragma once

#include "engine/streamer/bandwidth_floor.h"
#include "engine/streamer/policy_support.h"

#include <optional>
#include <string>
#include <vector>

namespace kovra::CongestionCap {

struct Tier {
    int longEdge = 0;
    std::optional<int> fps;
    int64_t engageBelowBps = 0;
    int64_t releaseAtBps = 0;
    bool operator==(const Tier&) const = default;
};

/// Level 1 is tiers()[0], level 2 tiers()[1]; level 0 is no cap.
const std::vector<Tier>& tiers();
constexpr double releaseHoldSeconds = 10.0;
constexpr double memorySeconds = 180.0;

struct State {
    int level = 0;
    std::optional<PolicyTime> recoveringSince;
    std::optional<PolicyTime> lastSampleAt;
    bool operator==(const State&) const = default;
    /// The tier of `level`, or nullopt for level 0 (or out of range).
    std::optional<Tier> tier() const;
};

struct Change {
    int from = 0;
    int to = 0;
    std::string why;
    bool operator==(const Change&) const = default;
};

/// What one leg tells the shared capture: capped at a level, or clear (level nullopt).
struct LegReport {
    std::optional<int> cappedLevel;
    static LegReport capped(int level) { return { level }; }
    static LegReport clear() { return { std::nullopt }; }
    bool operator==(const LegReport&) const = default;
};

struct StepResult {
    State state;
    std::optional<Change> change;
};

struct Ceiling {
    int longEdge = 0; // 0: no ceiling
    std::optional<int> fps; // nullopt: no ceiling
    bool operator==(const Ceiling&) const = default;
};

struct RecallResult {
    State state;
    bool forgotten = false;
};

/// One statistics sample through the state machine.
StepResult step(const State& state, const BweSample& sample, const BwePolicy& policy, PolicyTime now);
/// The round-trip time or loss is above the policy's healthy limits (equal is healthy).
bool isCongested(const BweSample& sample, const BwePolicy& policy);
/// Forgets a raised level after more than memorySeconds without a sample.
RecallResult recall(const State& state, PolicyTime now);
/// One ceiling from every leg's report: any clear (or none) lifts it; otherwise the mildest cap.
Ceiling combine(const std::vector<LegReport>& reports);
/// The long edge to use under a ceiling (either 0 or less means none of its own).
int ceiling(int maxDim, int cap);
/// The frame rate to use under an optional ceiling.
int ceilingFPS(int fps, std::optional<int> cap);
/// "no cap", "cap 1280px", "cap 960px @ 15fps".
std::string label(int level);
/// Off only when KOVRA_CONGESTION_CAP is exactly "0".
bool enabled(const Environment& env);

} // namespace kovra::CongestionCap
