// The bandwidth-estimate policy of a leg's screen sender: statistics sample, per-leg policy with
// its local-network and relay presets, the hold/raise/relax decision, and the ladder of screen
// budgets a viewer may ask for. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

/// One statistics sample of a leg's screen sender.
struct BweSample {
    std::optional<double> rttMs; // absent before the first receiver report
    std::optional<double> lossFraction; // 0…1, absent before the first receiver report
    int64_t targetBps = 0; // the encoder's target bitrate
    bool limitedByBandwidth = false;
    bool operator==(const BweSample&) const = default;
};

/// The estimate policy of one leg.
struct BwePolicy {
    int64_t openingBps = 0;
    int64_t restingBps = 0;
    std::optional<int64_t> hardMinBps;
    int64_t ceilingBps = 0;
    std::optional<int64_t> regimeFloorBps;
    double stepFactor = 1.4;
    double healthyRttMs = 0;
    double healthyLossFraction = 0;
    int healthySamplesRequired = 2;
    bool operator==(const BwePolicy&) const = default;

    static BwePolicy lan(int64_t ceilingBps, bool fastRegime);
    static BwePolicy relay(int64_t ceilingBps);
};

/// What to do with the forced estimate.
struct BweDecision {
    enum class Kind { hold, raise, relax };
    Kind kind = Kind::hold;
    int64_t toBps = 0; // raise and relax only
    std::string why;
    bool operator==(const BweDecision&) const = default;

    static BweDecision hold(std::string why) { return { Kind::hold, 0, std::move(why) }; }
    static BweDecision raise(int64_t toBps, std::string why)
    {
        return { Kind::raise, toBps, std::move(why) };
    }
    static BweDecision relax(int64_t toBps, std::string why)
    {
        return { Kind::relax, toBps, std::move(why) };
    }
};

/// The bounds handed to the sender to force an estimate: what it accepts (floor <= current <= ceiling).
struct BweRequest {
    std::optional<int64_t> minBps;
    int64_t currentBps = 0;
    int64_t maxBps = 0;
    bool operator==(const BweRequest&) const = default;
};

namespace BandwidthFloor {
/// Forcing `currentBps` under `policy`: the rate held at the ceiling, the floor at most the rate
/// (a screen budget below the opening rate or the hard floor is then still applied).
BweRequest request(const BwePolicy& policy, int64_t currentBps);
/// Hold, raise or relax the forced estimate for one sample; `consecutiveHealthy` counts this sample.
BweDecision decide(
    const BweSample& sample, int64_t forcedBps, int consecutiveHealthy, const BwePolicy& policy);
/// A sample with a receiver report and no value above the policy's healthy limits.
bool isHealthy(const BweSample& sample, const BwePolicy& policy);
} // namespace BandwidthFloor

namespace BudgetLadder {
/// The rungs in Mbit/s, ascending.
const std::vector<int>& mbps();
/// The rung nearest a requested budget (ties to the lower); below 4 → 3, 50 or more → 50.
int clamp(int64_t requested);
} // namespace BudgetLadder

} // namespace kovra
