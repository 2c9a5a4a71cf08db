#include "engine/streamer/link_stats_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kovra;

TEST(LinkStatMessage, LeavesOutAbsentBlankAndNonFiniteValues)
{
    LinkStatSample only;
    only.leg = " lan\n";
    EXPECT_EQ(LinkStatMessage::payload(only),
        (nlohmann::json { { "t", "linkstat" }, { "v", 1 }, { "leg", "lan" } }));

    LinkStatSample blank;
    blank.leg = "  \t";
    blank.limited = "   ";
    blank.nack = 0;
    EXPECT_EQ(
        LinkStatMessage::payload(blank), (nlohmann::json { { "t", "linkstat" }, { "v", 1 }, { "nack", 0 } }));

    LinkStatSample full { "relay", 30, 29, 4.25, 1920, 1080, " cpu ", 8000, 7500, 9000, 3, 1 };
    const auto message = LinkStatMessage::payload(full);
    EXPECT_EQ(message["limited"], " cpu ");
    EXPECT_DOUBLE_EQ(message["encMs"].get<double>(), 4.3);
    for (const auto& [key, value] : message.items())
        EXPECT_TRUE(LinkStatMessage::allKeys().count(key)) << key;
    EXPECT_EQ(message.size(), 14u);
}

TEST(LinkStatMessage, RoundsEncodeTimeToOneDecimalHalfAwayFromZero)
{
    const std::pair<double, double> cases[] = { { 4.25, 4.3 }, { 4.24, 4.2 }, { 0.05, 0.1 } };
    for (const auto& [in, out] : cases) {
        LinkStatSample s;
        s.encMs = in;
        EXPECT_DOUBLE_EQ(LinkStatMessage::payload(s)["encMs"].get<double>(), out) << in;
    }
    for (double bad : { std::numeric_limits<double>::infinity(), std::nan("") }) {
        LinkStatSample s;
        s.encMs = bad;
        EXPECT_FALSE(LinkStatMessage::payload(s).contains("encMs"));
    }
}
