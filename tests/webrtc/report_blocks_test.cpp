// Receiver-report blocks read from RTCP, the loss between two of them, and the statistics entry
// each sent stream gets from its own block.
#include "webrtc/internal/report_blocks.h"

#include <gst/rtp/gstrtcpbuffer.h>
#include <gtest/gtest.h>

namespace kovra::webrtc::detail {
namespace {

TEST(ReportBlocks, EveryBlockOfACompoundPacketIsRead)
{
    gst_init(nullptr, nullptr);
    GstBuffer* buffer = gst_rtcp_buffer_new(1400);
    {
        GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
        ASSERT_TRUE(gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp));
        GstRTCPPacket packet;
        ASSERT_TRUE(gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_SR, &packet));
        gst_rtcp_packet_sr_set_sender_info(&packet, 7, 0, 0, 0, 0);
        ASSERT_TRUE(gst_rtcp_packet_add_rb(&packet, 100, 25, 3, 5000, 0, 0, 0));
        ASSERT_TRUE(gst_rtcp_packet_add_rb(&packet, 101, 0, 0, 40, 0, 0, 0));
        ASSERT_TRUE(gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_SDES, &packet));
        ASSERT_TRUE(gst_rtcp_packet_sdes_add_item(&packet, 7));
        ASSERT_TRUE(gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RR, &packet));
        gst_rtcp_packet_rr_set_ssrc(&packet, 8);
        ASSERT_TRUE(gst_rtcp_packet_add_rb(&packet, 102, 255, -2, 70000, 0, 0, 0));
        gst_rtcp_buffer_unmap(&rtcp);
    }
    const std::vector<ReportBlock> expected { { 100, 25, 3, 5000 }, { 101, 0, 0, 40 },
        { 102, 255, -2, 70000 } };
    EXPECT_EQ(reportBlocksIn(buffer), expected);
    gst_buffer_unref(buffer);
    EXPECT_TRUE(reportBlocksIn(nullptr).empty());
}

TEST(ReportBlocks, LossShareBetweenTwoBlocks)
{
    struct Case {
        const char* what;
        ReportBlock earlier, later;
        std::optional<double> share;
    };
    const Case cases[] = {
        { "one of ten", { 1, 0, 5, 100 }, { 1, 0, 6, 110 }, 0.1 },
        { "none lost", { 1, 0, 5, 100 }, { 1, 0, 5, 400 }, 0.0 },
        { "nothing expected", { 1, 0, 5, 100 }, { 1, 0, 5, 100 }, std::nullopt },
        { "counts went back", { 1, 0, 5, 100 }, { 1, 0, 0, 50 }, std::nullopt },
        { "duplicates count below zero", { 1, 0, 5, 100 }, { 1, 0, 3, 110 }, 0.0 },
        { "more lost than expected", { 1, 0, 0, 100 }, { 1, 0, 30, 110 }, 1.0 },
        { "across the sequence wrap", { 1, 0, 0, 65530 }, { 1, 0, 2, 65540 }, 0.2 },
    };
    for (const auto& c : cases) {
        const auto share = lossShareBetween(c.earlier, c.later);
        ASSERT_EQ(share.has_value(), c.share.has_value()) << c.what;
        if (share) {
            EXPECT_DOUBLE_EQ(*share, *c.share) << c.what;
        }
    }
}

Statistics entry(
    const std::string& id, const std::string& type, std::map<std::string, StatisticsValue> values)
{
    Statistics s;
    s.id = id;
    s.type = type;
    s.timestamp_us = 1000;
    s.values = std::move(values);
    return s;
}

// The stack's report names only the block it handled last (here the resends'); the picture's
// stream gets its own entry all the same, with the path's round-trip time.
TEST(ReportBlockBook, EachSentStreamGetsItsOwnBlock)
{
    ReportBlockBook book;
    book.record({ { 10, 64, 7, 900 }, { 11, 0, 0, 12 } });
    StatisticsReport report;
    for (auto s : { entry("rtp-outbound-stream-stats_10", "outbound-rtp",
                        { { "ssrc", uint64_t(10) }, { "transportId", std::string("t0") },
                            { "kind", std::string("video") } }),
             entry("rtp-outbound-stream-stats_11", "outbound-rtp",
                 { { "ssrc", uint64_t(11) }, { "transportId", std::string("t0") } }),
             entry("rtp-outbound-stream-stats_12", "outbound-rtp", { { "ssrc", uint64_t(12) } }),
             entry("rtp-remote-inbound-stream-stats_11", "remote-inbound-rtp",
                 { { "ssrc", uint64_t(11) }, { "transportId", std::string("t0") }, { "roundTripTime", 0.05 },
                     { "jitter", 0.002 } }) })
        report.statistics.emplace(s.id, s);
    book.amend(report);

    const auto& picture = report.statistics.at("rtp-remote-inbound-stream-stats_10");
    EXPECT_EQ(picture.type, "remote-inbound-rtp");
    EXPECT_EQ(picture.number("ssrc"), 10);
    EXPECT_EQ(picture.number("packetsLost"), 7);
    EXPECT_EQ(picture.number("fractionLost"), 0.25);
    EXPECT_EQ(picture.number("roundTripTime"), 0.05);
    EXPECT_EQ(picture.text("localId"), "rtp-outbound-stream-stats_10");
    EXPECT_EQ(picture.text("kind"), "video");
    EXPECT_EQ(report.statistics.at("rtp-outbound-stream-stats_10").text("remoteId"),
        "rtp-remote-inbound-stream-stats_10");
    // The stack's own entry keeps what the block does not carry.
    EXPECT_EQ(report.statistics.at("rtp-remote-inbound-stream-stats_11").number("jitter"), 0.002);
    // No block, no entry.
    EXPECT_FALSE(report.statistics.contains("rtp-remote-inbound-stream-stats_12"));
}

TEST(ReportBlockBook, APeerNamingEverNewStreamsCannotGrowTheBook)
{
    ReportBlockBook book;
    for (uint32_t ssrc = 1; ssrc <= ReportBlockBook::kMaxStreams; ++ssrc)
        book.record({ { ssrc, 0, 0, ssrc } });
    book.record({ { 1, 0, 0, 99 } }); // reported again: now the newest
    book.record({ { 1000, 0, 0, 1 } });
    EXPECT_TRUE(book.latest(1000));
    EXPECT_EQ(book.latest(1)->extendedHighestSequence, 99u);
    EXPECT_FALSE(book.latest(2)) << "the least recently reported stream stays";
}

} // namespace
} // namespace kovra::webrtc::detail
