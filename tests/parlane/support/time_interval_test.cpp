#include "parlane/support/time_interval.h"

#include <gtest/gtest.h>

#include <set>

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
    std::set<double> seen;
    for (int i = 0; i < 50; ++i) {
        const double pause = TimeInterval::computeReconnectDelay(4, 0.3, 7.0, 10, true);
        EXPECT_GE(pause, 5.87087);
        EXPECT_LT(pause, 6.45796);
        seen.insert(pause);
        EXPECT_EQ(TimeInterval::computeReconnectDelay(9, 0.3, 7.0, 10, true), 7.0);
        EXPECT_EQ(TimeInterval::computeReconnectDelay(12, 0.3, 7.0, 10, true), 7.0);
    }
    EXPECT_GT(seen.size(), 1U);
    // Attempt 0 with jitter lies in [base, base * 1.1).
    EXPECT_NEAR(TimeInterval::reconnectDelay(0, 0.3, 7.0, 10, 0.0999), 0.3 * 1.0999, 1e-12);
}
