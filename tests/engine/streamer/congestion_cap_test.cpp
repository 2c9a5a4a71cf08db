#include "engine/streamer/congestion_cap.h"

#include <gtest/gtest.h>

using namespace kovra;
namespace CC = kovra::CongestionCap;

namespace {

const PolicyTime t0 {};
PolicyTime at(double seconds)
{
    return addSeconds(t0, seconds);
}
BweSample target(int64_t bps, double rtt = 10)
{
    return BweSample { rtt, 0.0, bps, false };
}
const BwePolicy relay = BwePolicy::relay(20'000'000);

} // namespace

TEST(CongestionCap, EngagesOnlyOnCongestionAndDeepensOnBitrateAlone)
{
    const struct {
        const char* name;
        int level;
        BweSample s;
        int expectedLevel;
        const char* whyPrefix; // nullptr: no change
    } cases[] = {
        { "zero target changes nothing", 0, target(0, 500), 0, nullptr },
        { "low target on a healthy link", 0, target(250'000), 0, nullptr },
        { "congested low target jumps to 2", 0, target(250'000, 200), 2,
            "target 250kbps < 300kbps, rtt 200ms, loss 0.0%" },
        { "congested mid target engages 1", 0, target(700'000, 200), 1, "target 700kbps < 800kbps" },
        { "exactly the engage bitrate does not engage", 0, target(800'000, 200), 0, nullptr },
        { "rtt equal to the limit is healthy", 0, target(250'000, 120), 0, nullptr },
        { "capped deepens without congestion", 1, target(250'000), 2, "target 250kbps < 300kbps" },
        { "between engage and release holds", 1, target(1'000'000), 1, nullptr },
    };
    for (const auto& c : cases) {
        CC::State state;
        state.level = c.level;
        state.recoveringSince = at(-3);
        const auto result = CC::step(state, c.s, relay, at(5));
        EXPECT_EQ(result.state.level, c.expectedLevel) << c.name;
        EXPECT_EQ(result.state.lastSampleAt, at(5)) << c.name;
        ASSERT_EQ(result.change.has_value(), c.whyPrefix != nullptr) << c.name;
        if (c.whyPrefix) {
            EXPECT_EQ(result.change->why.rfind(c.whyPrefix, 0), 0u) << result.change->why;
            EXPECT_FALSE(result.state.recoveringSince) << c.name;
        }
    }
}

TEST(CongestionCap, ReleasesOneLevelPerUnbrokenTenSecondHold)
{
    CC::State state;
    state.level = 2;
    const auto missing = BweSample { std::nullopt, std::nullopt, 500'000, false };
    std::vector<std::pair<double, std::optional<CC::Change>>> seen;
    for (double t : { 0.0, 4.0, 9.9, 10.0, 11.0 }) {
        auto result = CC::step(state, missing, relay, at(t));
        state = result.state;
        seen.emplace_back(t, result.change);
    }
    EXPECT_EQ(state.level, 1); // 500 kbps is below level 1's release bitrate: it holds there
    ASSERT_TRUE(seen[3].second);
    EXPECT_EQ(seen[3].second->why, "target 500kbps >= 450kbps, rtt n/a, loss n/a for 10s");
    EXPECT_FALSE(seen[2].second);
    EXPECT_FALSE(state.recoveringSince);

    // A dip below the release bitrate restarts the hold.
    state = CC::State { 1, std::nullopt, std::nullopt };
    state = CC::step(state, target(1'200'000), relay, at(0)).state; // exactly the release bitrate counts
    state = CC::step(state, target(1'100'000), relay, at(5)).state;
    EXPECT_FALSE(state.recoveringSince);
    state = CC::step(state, target(1'300'000, 300), relay, at(6)).state; // congestion does not stop release
    EXPECT_EQ(CC::step(state, target(1'300'000), relay, at(15.9)).state.level, 1);
    EXPECT_EQ(CC::step(state, target(1'300'000), relay, at(16)).state.level, 0);
}

TEST(CongestionCap, RecallForgetsAStaleLevelStrictlyAfterTheMemory)
{
    CC::State capped { 2, std::nullopt, at(0) };
    EXPECT_FALSE(CC::recall(capped, at(180)).forgotten);
    const auto gone = CC::recall(capped, at(180.001));
    EXPECT_TRUE(gone.forgotten);
    EXPECT_EQ(gone.state, CC::State {});
    EXPECT_FALSE(CC::recall(CC::State { 0, std::nullopt, at(0) }, at(1000)).forgotten);
}

TEST(CongestionCap, CombineCeilingsAndLabels)
{
    using R = CC::LegReport;
    EXPECT_EQ(CC::combine({}), (CC::Ceiling { 0, std::nullopt }));
    EXPECT_EQ(CC::combine({ R::capped(2), R::capped(1) }), (CC::Ceiling { 1280, std::nullopt }));
    EXPECT_EQ(CC::combine({ R::capped(2) }), (CC::Ceiling { 960, 15 }));
    EXPECT_EQ(CC::combine({ R::capped(2), R::clear() }), (CC::Ceiling { 0, std::nullopt }));
    EXPECT_EQ(CC::combine({ R::capped(0), R::capped(2) }), (CC::Ceiling { 0, std::nullopt }));
    EXPECT_EQ(CC::ceiling(0, 960), 960);
    EXPECT_EQ(CC::ceiling(1920, 0), 1920);
    EXPECT_EQ(CC::ceiling(1920, 1280), 1280);
    EXPECT_EQ(CC::ceilingFPS(30, 15), 15);
    EXPECT_EQ(CC::ceilingFPS(10, 15), 10);
    EXPECT_EQ(CC::ceilingFPS(10, std::nullopt), 10);
    EXPECT_EQ(CC::label(0), "no cap");
    EXPECT_EQ(CC::label(1), "cap 1280px");
    EXPECT_EQ(CC::label(2), "cap 960px @ 15fps");
    EXPECT_FALSE(CC::enabled({ { "KOVRA_CONGESTION_CAP", "0" } }));
    for (const char* value : { "no", "", "00", "false" })
        EXPECT_TRUE(CC::enabled({ { "KOVRA_CONGESTION_CAP", value } })) << value;
    EXPECT_TRUE(CC::enabled({}));
}
