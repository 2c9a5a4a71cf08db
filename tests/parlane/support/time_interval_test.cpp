#include "parlane/support/time_interval.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>

using parlane::TimeInterval;

TEST(TimeIntervalTest, ConstantsHoldTheStandardWaits)
{
    EXPECT_EQ(TimeInterval::defaultReconnectDelay, 0.3);
    EXPECT_EQ(TimeInterval::defaultReconnectMaxDelay, 7.0);
    EXPECT_EQ(TimeInterval::defaultReconnectDelayJitter, 1.0);
    EXPECT_EQ(TimeInterval::defaultSocketConnect, 10.0);
    EXPECT_EQ(TimeInterval::defaultHTTPConnect, 5.0);
    EXPECT_EQ(TimeInterval::defaultJoinResponse, 7.0);
    EXPECT_EQ(TimeInterval::defaultTransportState, 10.0);
    EXPECT_EQ(TimeInterval::defaultPublisherDataChannelOpen, 15.0);
    EXPECT_EQ(TimeInterval::resolveSid, 12.0);
    EXPECT_EQ(TimeInterval::defaultPublish, 10.0);
    EXPECT_EQ(TimeInterval::defaultCaptureStart, 10.0);
    EXPECT_EQ(TimeInterval::defaultParticipantActiveTimeout, 10.0);
}

TEST(TimeIntervalTest, BackOffCurveWithoutJitter)
{
    const struct {
        int totalAttempts;
        std::vector<double> expected;
    } cases[] = {
        { 10, { 0.3, 3.3694, 4.5112, 5.2939, 5.8709, 6.3019, 6.6168, 6.8325, 6.9585, 7.0, 7.0 } },
        { 3, { 0.3, 6.1024, 7.0 } },
        { 2, { 0.3, 7.0, 7.0 } },
        { 1, { 7.0, 7.0 } },
        { 0, { 7.0 } },
    };
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const int attempt = static_cast<int>(i);
            EXPECT_NEAR(TimeInterval::computeReconnectDelay(attempt, 0.3, 7.0, c.totalAttempts, false),
                c.expected[i], 5e-5)
                << "attempt " << attempt << " of " << c.totalAttempts;
        }
    }
    EXPECT_EQ(TimeInterval::computeReconnectDelay(0, 0.3, 7.0, 10, false), 0.3);
    // A negative attempt index stays at the base instead of producing NaN.
    EXPECT_EQ(TimeInterval::computeReconnectDelay(-3, 0.3, 7.0, 10, false), 0.3);
}

TEST(TimeIntervalTest, JitterAddsUnderTenPercentButNeverToTheLastAttempt)
{
    // The draws come from a generator of the case's own, its seed printed with any failure and taken
    // from KOVRA_TEST_SEED when given, so a failing run repeats.
    const char* given = std::getenv("KOVRA_TEST_SEED");
    const std::uint64_t seed = given ? std::strtoull(given, nullptr, 10) : std::random_device {}();
    SCOPED_TRACE("KOVRA_TEST_SEED=" + std::to_string(seed));
    std::mt19937_64 generator { seed };

    // The pause lies in [delay, delay + delay * 0.1], the top as the pause itself is computed: a
    // jitter just under 10 % rounds to it.
    const double delay = TimeInterval::computeReconnectDelay(4, 0.3, 7.0, 10, false);
    const double top = delay + delay * 0.1;
    std::set<double> seen;
    for (int i = 0; i < 50; ++i) {
        const double pause = TimeInterval::computeReconnectDelay(4, 0.3, 7.0, 10, generator);
        EXPECT_GE(pause, delay);
        EXPECT_LE(pause, top);
        seen.insert(pause);
        EXPECT_EQ(TimeInterval::computeReconnectDelay(9, 0.3, 7.0, 10, generator), 7.0);
        EXPECT_EQ(TimeInterval::computeReconnectDelay(12, 0.3, 7.0, 10, generator), 7.0);
    }
    EXPECT_GT(seen.size(), 1U);
    // The overload without a generator draws too, from the thread's generator, which the same seed
    // reaches: its draws repeat those of a generator seeded alike, and leave the last attempt's
    // pause alone.
    TimeInterval::seedJitter(seed);
    std::mt19937_64 twin { seed };
    for (int i = 0; i < 5; ++i) {
        const double drawn = TimeInterval::computeReconnectDelay(4, 0.3, 7.0, 10, true);
        EXPECT_EQ(drawn, TimeInterval::computeReconnectDelay(4, 0.3, 7.0, 10, twin)) << "draw " << i;
        EXPECT_GE(drawn, delay);
        EXPECT_LE(drawn, top);
    }
    EXPECT_EQ(TimeInterval::computeReconnectDelay(9, 0.3, 7.0, 10, true), 7.0);
    // Attempt 0 with jitter lies in [base, base * 1.1).
    EXPECT_NEAR(TimeInterval::reconnectDelay(0, 0.3, 7.0, 10, 0.0999), 0.3 * 1.0999, 1e-12);
}
