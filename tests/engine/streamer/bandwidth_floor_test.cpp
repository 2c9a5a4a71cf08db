#include "engine/streamer/bandwidth_floor.h"

#include <gtest/gtest.h>

using namespace kovra;

namespace {

BweSample sample(std::optional<double> rtt, std::optional<double> loss, int64_t target, bool limited)
{
    return BweSample { rtt, loss, target, limited };
}

} // namespace

TEST(BandwidthFloor, DecisionsFollowTheFirstMatchingRule)
{
    const auto relay = BwePolicy::relay(20'000'000);
    const auto lan = BwePolicy::lan(40'000'000, false);
    auto lanWithFloor = lan;
    lanWithFloor.regimeFloorBps = 40'000'000;
    const struct {
        const char* name;
        BweSample s;
        int64_t forced;
        int healthy;
        BwePolicy policy;
        BweDecision expected;
    } cases[] = {
        { "no report", sample({}, {}, 100, true), 5'000'000, 9, relay,
            BweDecision::hold("no receiver report yet") },
        { "rtt at resting", sample(150, 0, 0, false), 1'200'000, 0, relay,
            BweDecision::hold("congested (rtt 150ms), already at resting") },
        { "rtt halves", sample(150, 0, 0, false), 5'000'000, 0, relay,
            BweDecision::relax(2'500'000, "rtt 150ms > 120ms") },
        { "resting wins over half", sample(150, 0, 0, false), 2'000'000, 0, relay,
            BweDecision::relax(1'200'000, "rtt 150ms > 120ms") },
        { "rtt outranks loss", sample(150, 0.5, 0, false), 5'000'000, 0, relay,
            BweDecision::relax(2'500'000, "rtt 150ms > 120ms") },
        { "loss relaxes", sample(10, 0.05, 0, false), 5'000'000, 0, relay,
            BweDecision::relax(2'500'000, "loss 5.0% > 2.0%") },
        { "loss at resting", sample({}, 0.05, 0, false), 1'000'000, 0, relay,
            BweDecision::hold("congested (loss 5.0%), already at resting") },
        { "limits are healthy when equal", sample(120, 0.02, 1, true), 1'000'000, 1, relay,
            BweDecision::hold("healthy 1/2") },
        { "starved raises by the factor", sample(20, 0, 7'000'000, true), 8'000'000, 2, lan,
            BweDecision::raise(11'200'000, "starved at 7000kbps on a healthy link") },
        { "step too small", sample(20, 0, 9'000'000, true), 10'000'000, 2, BwePolicy::lan(10'500'000, false),
            BweDecision::hold("step too small from 10000kbps") },
        { "at ceiling", sample(20, 0, 1'000'000, true), 40'000'000, 2, lan,
            BweDecision::hold("at ceiling 40000kbps") },
        { "not limited", sample(20, 0, 6'000'000, false), 8'000'000, 2, lan,
            BweDecision::hold("not bandwidth-limited") },
        { "regime floor raises a healthy link", sample(20, 0, 6'000'000, false), 8'000'000, 2, lanWithFloor,
            BweDecision::raise(11'200'000, "below regime floor (6000kbps of 40000kbps, healthy link)") },
    };
    for (const auto& c : cases)
        EXPECT_EQ(BandwidthFloor::decide(c.s, c.forced, c.healthy, c.policy), c.expected) << c.name;
}

TEST(BandwidthFloor, HealthNeedsAReportAndNoValueOverItsLimit)
{
    const auto relay = BwePolicy::relay(1);
    EXPECT_FALSE(BandwidthFloor::isHealthy(sample({}, {}, 0, false), relay));
    EXPECT_TRUE(BandwidthFloor::isHealthy(sample(120, {}, 0, false), relay));
    EXPECT_TRUE(BandwidthFloor::isHealthy(sample({}, 0.02, 0, false), relay));
    EXPECT_FALSE(BandwidthFloor::isHealthy(sample(121, 0, 0, false), relay));
    EXPECT_FALSE(BandwidthFloor::isHealthy(sample(10, 0.03, 0, false), relay));
}

TEST(BudgetLadder, SnapsToTheNearestRungWithTiesGoingDown)
{
    const std::pair<int64_t, int> cases[] = { { -5, 3 }, { 0, 3 }, { 3, 3 }, { 4, 3 }, { 6, 5 }, { 8, 7 },
        { 12, 10 }, { 13, 15 }, { 48, 50 }, { 49, 50 }, { 1000, 50 }, { 37, 35 }, { 38, 40 } };
    for (const auto& [request, rung] : cases)
        EXPECT_EQ(BudgetLadder::clamp(request), rung) << request;
}
