// Bit rates between linked statistics records.
#include "parlane/track/track_bit_rates.h"

#include <gtest/gtest.h>

using namespace parlane;

namespace {

StatisticsValues bytes(const char* key, std::optional<std::uint64_t> count)
{
    StatisticsValues values;
    if (count)
        values[key] = *count;
    return values;
}

} // namespace

TEST(TrackBitRatesTest, RatesFromTwoLinkedRecords)
{
    struct Case {
        const char* name;
        double previousTime, time; // microseconds
        std::optional<std::uint64_t> previousBytes, currentBytes;
        std::uint64_t outbound, inbound;
    };
    const Case cases[] = {
        { "1000 bytes in 0.5 s", 1'000'000, 1'500'000, 5000, 6000, 16000, 16000 },
        { "timestamps swapped", 1'500'000, 1'000'000, 5000, 6000, 16000, 0 },
        { "counter went back", 1'000'000, 1'500'000, 6000, 5000, 0, 0 },
        { "equal timestamps", 1'000'000, 1'000'000, 5000, 6000, 0, 0 },
        { "previous without bytes", 1'000'000, 1'500'000, std::nullopt, 6000, 0, 0 },
        { "current without bytes", 1'000'000, 1'500'000, 5000, std::nullopt, 0, 0 },
        { "truncated toward zero", 0, 3'000'000, 0, 1, 2, 2 },
        { "too large for 64 bits", 0, 1, 0, std::uint64_t(1) << 62, 0, 0 },
    };
    for (const Case& c : cases) {
        auto earlierOut = std::make_shared<const OutboundRtpStreamStatistics>(
            "OT01", c.previousTime, bytes("bytesSent", c.previousBytes));
        OutboundRtpStreamStatistics laterOut("OT01", c.time, bytes("bytesSent", c.currentBytes), earlierOut);
        EXPECT_EQ(bps(laterOut), c.outbound) << c.name;

        auto earlierIn = std::make_shared<const InboundRtpStreamStatistics>(
            "IT01", c.previousTime, bytes("bytesReceived", c.previousBytes));
        InboundRtpStreamStatistics laterIn("IT01", c.time, bytes("bytesReceived", c.currentBytes), earlierIn);
        EXPECT_EQ(bps(laterIn), c.inbound) << c.name;
    }
}

TEST(TrackBitRatesTest, NoPreviousRecordOrAReleasedOneGivesZero)
{
    OutboundRtpStreamStatistics alone("OT01", 1'000'000, bytes("bytesSent", 5000));
    EXPECT_EQ(bps(alone), 0u);
    auto earlier = std::make_shared<const OutboundRtpStreamStatistics>("OT01", 0, bytes("bytesSent", 0));
    OutboundRtpStreamStatistics later("OT01", 500'000, bytes("bytesSent", 1000), earlier);
    EXPECT_EQ(formattedBps(later), "16.0Kbps");
    earlier.reset(); // the link is weak
    EXPECT_EQ(bps(later), 0u);
}
