#include "engine/streamer/congestion_cap.h"

#include <algorithm>

namespace kovra::CongestionCap {

const std::vector<Tier>& tiers()
{
    static const std::vector<Tier> list { { 1280, std::nullopt, 800'000, 1'200'000 },
        { 960, 15, 300'000, 450'000 } };
    return list;
}

std::optional<Tier> State::tier() const
{
    if (level == 1 || level == 2)
        return tiers()[size_t(level - 1)];
    return std::nullopt;
}

bool isCongested(const BweSample& sample, const BwePolicy& policy)
{
    return (sample.rttMs && *sample.rttMs > policy.healthyRttMs)
        || (sample.lossFraction && *sample.lossFraction > policy.healthyLossFraction);
}

namespace {

std::string whyText(const BweSample& sample, const char* relation, int64_t boundaryBps)
{
    const std::string rtt = sample.rttMs ? formatText("%.0fms", *sample.rttMs) : "n/a";
    const std::string loss = sample.lossFraction ? formatText("%.1f%%", *sample.lossFraction * 100) : "n/a";
    return formatText("target %lldkbps %s %lldkbps, rtt %s, loss %s", (long long)(sample.targetBps / 1000),
        relation, (long long)(boundaryBps / 1000), rtt.c_str(), loss.c_str());
}

} // namespace

StepResult step(const State& state, const BweSample& sample, const BwePolicy& policy, PolicyTime now)
{
    State next = state;
    next.lastSampleAt = now;
    if (sample.targetBps <= 0)
        return { next, std::nullopt };

    const auto& list = tiers();
    const int wanted
        = sample.targetBps < list[1].engageBelowBps ? 2 : (sample.targetBps < list[0].engageBelowBps ? 1 : 0);
    const bool congested = isCongested(sample, policy);
    if ((congested && next.level < wanted) || (!congested && next.level > 0 && next.level < wanted)) {
        const int from = next.level;
        next.level = wanted;
        next.recoveringSince.reset();
        return { next,
            Change { from, wanted, whyText(sample, "<", list[size_t(wanted - 1)].engageBelowBps) } };
    }
    if (next.level != 1 && next.level != 2) {
        next.recoveringSince.reset();
        return { next, std::nullopt };
    }
    const int64_t releaseAt = list[size_t(next.level - 1)].releaseAtBps;
    if (sample.targetBps < releaseAt) {
        next.recoveringSince.reset();
        return { next, std::nullopt };
    }
    if (!next.recoveringSince) {
        next.recoveringSince = now;
        return { next, std::nullopt };
    }
    if (secondsBetween(*next.recoveringSince, now) >= releaseHoldSeconds) {
        const int from = next.level;
        next.level -= 1;
        next.recoveringSince.reset();
        return { next,
            Change { from, next.level,
                whyText(sample, ">=", releaseAt) + formatText(" for %.0fs", releaseHoldSeconds) } };
    }
    return { next, std::nullopt };
}

RecallResult recall(const State& state, PolicyTime now)
{
    if (state.level > 0 && state.lastSampleAt && secondsBetween(*state.lastSampleAt, now) > memorySeconds)
        return { State {}, true };
    return { state, false };
}

Ceiling combine(const std::vector<LegReport>& reports)
{
    if (reports.empty())
        return {};
    int mildest = 0;
    bool first = true;
    for (const auto& report : reports) {
        if (!report.cappedLevel)
            return {};
        mildest = first ? *report.cappedLevel : std::min(mildest, *report.cappedLevel);
        first = false;
    }
    if (mildest == 1 || mildest == 2) {
        const Tier& tier = tiers()[size_t(mildest - 1)];
        return { tier.longEdge, tier.fps };
    }
    return {};
}

int ceiling(int maxDim, int cap)
{
    if (cap <= 0)
        return maxDim;
    if (maxDim <= 0)
        return cap;
    return std::min(maxDim, cap);
}

int ceilingFPS(int fps, std::optional<int> cap)
{
    if (cap && *cap > 0)
        return std::min(fps, *cap);
    return fps;
}

std::string label(int level)
{
    if (level != 1 && level != 2)
        return "no cap";
    const Tier& tier = tiers()[size_t(level - 1)];
    std::string text = "cap " + std::to_string(tier.longEdge) + "px";
    if (tier.fps)
        text += " @ " + std::to_string(*tier.fps) + "fps";
    return text;
}

bool enabled(const Environment& env)
{
    return switchEnabled(env, "KOVRA_CONGESTION_CAP");
}

} // namespace kovra::CongestionCap
