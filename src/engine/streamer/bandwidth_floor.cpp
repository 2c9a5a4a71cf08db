#include "engine/streamer/bandwidth_floor.h"

#include "engine/streamer/policy_support.h"

#include <algorithm>
#include <cstdlib>

namespace kovra {

BwePolicy BwePolicy::lan(int64_t ceilingBps, bool fastRegime)
{
    BwePolicy p;
    p.openingBps = 40'000'000;
    p.restingBps = fastRegime ? 40'000'000 : 8'000'000;
    p.hardMinBps = 2'000'000;
    p.ceilingBps = ceilingBps;
    p.stepFactor = 1.4;
    p.healthyRttMs = 60.0;
    p.healthyLossFraction = 0.02;
    p.healthySamplesRequired = 2;
    return p;
}

BwePolicy BwePolicy::relay(int64_t ceilingBps)
{
    BwePolicy p;
    p.openingBps = 3'000'000;
    p.restingBps = 1'200'000;
    p.ceilingBps = ceilingBps;
    p.stepFactor = 1.4;
    p.healthyRttMs = 120.0;
    p.healthyLossFraction = 0.02;
    p.healthySamplesRequired = 2;
    return p;
}

namespace {

// One raise step from `base`, truncated and limited to `limit`.
int64_t stepFrom(int64_t base, double factor, int64_t limit)
{
    const double grown = double(base) * factor;
    const int64_t step = grown >= double(INT64_MAX) ? INT64_MAX : int64_t(grown);
    return std::min(step, limit);
}

} // namespace

BweRequest BandwidthFloor::request(const BwePolicy& policy, int64_t currentBps)
{
    BweRequest r;
    r.maxBps = policy.ceilingBps;
    r.currentBps = std::min(currentBps, policy.ceilingBps);
    if (policy.hardMinBps)
        r.minBps = std::min(*policy.hardMinBps, r.currentBps);
    return r;
}

BweDecision BandwidthFloor::decide(
    const BweSample& sample, int64_t forcedBps, int consecutiveHealthy, const BwePolicy& policy)
{
    if (!sample.rttMs && !sample.lossFraction)
        return BweDecision::hold("no receiver report yet");
    const int64_t relaxTo = std::max(forcedBps / 2, policy.restingBps);
    if (sample.rttMs && *sample.rttMs > policy.healthyRttMs) {
        if (policy.restingBps >= forcedBps)
            return BweDecision::hold(formatText("congested (rtt %.0fms), already at resting", *sample.rttMs));
        return BweDecision::relax(
            relaxTo, formatText("rtt %.0fms > %.0fms", *sample.rttMs, policy.healthyRttMs));
    }
    if (sample.lossFraction && *sample.lossFraction > policy.healthyLossFraction) {
        const double pct = *sample.lossFraction * 100;
        if (policy.restingBps >= forcedBps)
            return BweDecision::hold(formatText("congested (loss %.1f%%), already at resting", pct));
        return BweDecision::relax(
            relaxTo, formatText("loss %.1f%% > %.1f%%", pct, policy.healthyLossFraction * 100));
    }
    if (consecutiveHealthy < policy.healthySamplesRequired)
        return BweDecision::hold("healthy " + std::to_string(consecutiveHealthy) + "/"
            + std::to_string(policy.healthySamplesRequired));
    if (policy.regimeFloorBps) {
        const int64_t floor = std::min(policy.ceilingBps, *policy.regimeFloorBps);
        if (forcedBps < floor && sample.targetBps < floor) {
            const int64_t base = std::max({ forcedBps, sample.targetBps, policy.restingBps });
            const int64_t step = stepFrom(base, policy.stepFactor, floor);
            if (forcedBps + forcedBps / 10 < step)
                return BweDecision::raise(step,
                    "below regime floor (" + std::to_string(sample.targetBps / 1000) + "kbps of "
                        + std::to_string(floor / 1000) + "kbps, healthy link)");
        }
    }
    if (!sample.limitedByBandwidth)
        return BweDecision::hold("not bandwidth-limited");
    if (sample.targetBps < policy.ceilingBps && forcedBps < policy.ceilingBps) {
        const int64_t step
            = stepFrom(std::max(forcedBps, sample.targetBps), policy.stepFactor, policy.ceilingBps);
        if (forcedBps + forcedBps / 10 < step)
            return BweDecision::raise(
                step, "starved at " + std::to_string(sample.targetBps / 1000) + "kbps on a healthy link");
        return BweDecision::hold("step too small from " + std::to_string(forcedBps / 1000) + "kbps");
    }
    return BweDecision::hold("at ceiling " + std::to_string(policy.ceilingBps / 1000) + "kbps");
}

bool BandwidthFloor::isHealthy(const BweSample& sample, const BwePolicy& policy)
{
    if (sample.rttMs && *sample.rttMs > policy.healthyRttMs)
        return false;
    if (sample.lossFraction && *sample.lossFraction > policy.healthyLossFraction)
        return false;
    return sample.rttMs.has_value() || sample.lossFraction.has_value();
}

const std::vector<int>& BudgetLadder::mbps()
{
    static const std::vector<int> rungs { 3, 5, 7, 10, 15, 20, 25, 30, 35, 40, 45, 50 };
    return rungs;
}

int BudgetLadder::clamp(int64_t requested)
{
    if (requested < 4)
        return 3;
    if (requested >= 50)
        return 50;
    int best = mbps()[0];
    for (int rung : BudgetLadder::mbps()) {
        if (std::llabs(rung - requested) < std::llabs(best - requested))
            best = rung; // strictly nearer: the lower of two equal distances stays
    }
    return best;
}

} // namespace kovra
