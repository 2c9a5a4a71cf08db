// Rebuilding lost packets from the parity that the media stack's own encoder ("rtpulpfecenc", as
// webrtcbin sends it) makes: what one parity packet can rebuild is rebuilt byte for byte, what it
// cannot is left alone, and damaged parity never yields a packet.
#include "stream_opening.h"
#include "webrtc/internal/parity_recovery.h"
#include "webrtc/runtime.h"

#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <set>

namespace kovra::webrtc::detail {
namespace {

using Packet = std::vector<uint8_t>;
constexpr int kParityType = 117;
constexpr uint32_t kSsrc = 0x1234abcd;

// Pictures of the given packet payload sizes through the real encoder with `percent` parity, on
// this thread alone; the media packets (as renumbered around the parity) and the parity, in order.
std::vector<Packet> throughEncoder(const std::vector<std::vector<size_t>>& pictures, int percent)
{
    initialize();
    GstElement* fec = gst_element_factory_make("rtpulpfecenc", nullptr);
    EXPECT_TRUE(fec);
    if (!fec)
        return {};
    gst_object_ref_sink(fec);
    g_object_set(fec, "pt", guint(kParityType), "percentage", guint(percent), nullptr);
    std::vector<Packet> packets;
    GstPad* feed = gst_pad_new("feed", GST_PAD_SRC);
    GstPad* collect = gst_pad_new("collect", GST_PAD_SINK);
    gst_pad_set_chain_function_full(
        collect,
        [](GstPad* pad, GstObject*, GstBuffer* buffer) {
            GstMapInfo map;
            gst_buffer_map(buffer, &map, GST_MAP_READ);
            static_cast<std::vector<Packet>*>(g_object_get_data(G_OBJECT(pad), "packets"))
                ->emplace_back(map.data, map.data + map.size);
            gst_buffer_unmap(buffer, &map);
            gst_buffer_unref(buffer);
            return GST_FLOW_OK;
        },
        nullptr, nullptr);
    g_object_set_data(G_OBJECT(collect), "packets", &packets);
    gst_pad_set_event_function(collect, [](GstPad*, GstObject*, GstEvent* event) {
        gst_event_unref(event);
        return gboolean(TRUE);
    });
    GstPad* in = gst_element_get_static_pad(fec, "sink");
    GstPad* out = gst_element_get_static_pad(fec, "src");
    gst_pad_link(feed, in);
    gst_pad_link(out, collect);
    gst_pad_set_active(feed, TRUE);
    gst_pad_set_active(collect, TRUE);
    gst_element_set_state(fec, GST_STATE_PLAYING);
    test::openStream(feed, "parity", "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264");
    uint16_t seq = 1000;
    uint8_t fill = 1;
    for (size_t p = 0; p < pictures.size(); ++p) {
        for (size_t i = 0; i < pictures[p].size(); ++i) {
            GstBuffer* buffer = gst_rtp_buffer_new_allocate(guint(pictures[p][i]), 0, 0);
            GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
            gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
            gst_rtp_buffer_set_payload_type(&rtp, 96);
            gst_rtp_buffer_set_seq(&rtp, seq++);
            gst_rtp_buffer_set_timestamp(&rtp, guint32(3000 * p));
            gst_rtp_buffer_set_ssrc(&rtp, kSsrc);
            gst_rtp_buffer_set_marker(&rtp, i + 1 == pictures[p].size());
            auto* payload = static_cast<uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
            for (size_t b = 0; b < pictures[p][i]; ++b)
                payload[b] = fill += 7;
            gst_rtp_buffer_unmap(&rtp);
            GST_BUFFER_PTS(buffer) = GST_MSECOND * 33 * p;
            EXPECT_EQ(gst_pad_push(feed, buffer), GST_FLOW_OK);
        }
    }
    gst_element_set_state(fec, GST_STATE_NULL);
    gst_pad_unlink(feed, in);
    gst_pad_unlink(out, collect);
    gst_object_unref(in);
    gst_object_unref(out);
    gst_object_unref(feed);
    gst_object_unref(collect);
    gst_object_unref(fec);
    return packets;
}

bool isParity(const Packet& p)
{
    return (p[1] & 0x7f) == kParityType;
}

uint16_t seqOf(const Packet& p)
{
    return uint16_t(p[2] << 8 | p[3]);
}

// Feeds `packets` in order, less those at the `lost` indexes (counted over every packet, parity
// included); the media packets rebuilt, and the sequence numbers of the parity packets filled in.
struct Fed {
    std::vector<Packet> rebuilt;
    std::vector<uint16_t> filled;
};
Fed feed(const std::vector<Packet>& packets, const std::set<size_t>& lost)
{
    ParityRecovery recovery(kParityType);
    Fed fed;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (lost.contains(i))
            continue;
        for (auto& p : recovery.onPacket(packets[i])) {
            if (isParity(p))
                fed.filled.push_back(seqOf(p));
            else
                fed.rebuilt.push_back(std::move(p));
        }
    }
    EXPECT_EQ(recovery.rebuilt(), fed.rebuilt.size());
    EXPECT_EQ(recovery.filled(), fed.filled.size());
    return fed;
}

// Two pictures of four packets with a quarter parity: one parity packet after each picture, over
// its four packets (packet indexes 0-3 and 4 the parity; 5-8 and 9).
TEST(ParityRecovery, RebuildsWhatOneParityPacketCanAndNothingElse)
{
    const auto packets = throughEncoder({ { 1100, 900, 1180, 40 }, { 300, 1200, 5, 700 } }, 25);
    ASSERT_EQ(packets.size(), 10u);
    ASSERT_TRUE(isParity(packets[4]) && isParity(packets[9]));
    ASSERT_FALSE(isParity(packets[3]) || isParity(packets[5]));

    struct Case {
        const char* what;
        std::set<size_t> lost;
        std::vector<size_t> rebuilt; // indexes of the packets that come back, byte for byte
        std::vector<size_t> filled; // indexes of the parity packets filled in
    } cases[] = {
        { "nothing lost", {}, {}, {} },
        { "the first packet of a picture", { 0 }, { 0 }, {} },
        { "a middle packet", { 6 }, { 6 }, {} },
        { "the last packet, with the marker", { 3 }, { 3 }, {} },
        { "the shortest packet, among longer ones", { 7 }, { 7 }, {} },
        { "one in each picture", { 1, 8 }, { 1, 8 }, {} },
        { "the parity: the next picture waits for its resend", { 4 }, {}, {} },
        { "two in one picture: left to retransmission", { 1, 2 }, {}, {} },
        { "two in one picture, one in the next", { 0, 3, 5 }, { 5 }, {} },
        { "a packet and its picture's parity", { 2, 4 }, {}, {} },
        { "the next picture's first packet and the parity before it", { 4, 5 }, { 5 }, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto fed = feed(packets, c.lost);
        ASSERT_EQ(fed.rebuilt.size(), c.rebuilt.size());
        for (size_t i = 0; i < fed.rebuilt.size(); ++i)
            EXPECT_EQ(fed.rebuilt[i], packets[c.rebuilt[i]]) << "packet " << c.rebuilt[i];
        std::vector<uint16_t> filled;
        for (size_t i : c.filled)
            filled.push_back(seqOf(packets[i]));
        EXPECT_EQ(fed.filled, filled);
    }
}

// A picture with two parity packets, each over half of it (indexes 0-3, parity 4 over 0-1 and 5
// over 2-3): one loss in each half comes back, and a lost first parity packet is filled in once
// the second one shows it was parity.
TEST(ParityRecovery, EachParityPacketRebuildsItsOwnPartOfThePicture)
{
    const auto packets = throughEncoder({ { 1000, 20, 900, 700 } }, 50);
    ASSERT_EQ(packets.size(), 6u);
    ASSERT_TRUE(isParity(packets[4]) && isParity(packets[5]));
    EXPECT_EQ(parseParity(packets[4])->protectedSequences.size(), 2u);
    const auto both = feed(packets, { 1, 2 });
    ASSERT_EQ(both.rebuilt.size(), 2u);
    EXPECT_EQ(both.rebuilt[0], packets[1]);
    EXPECT_EQ(both.rebuilt[1], packets[2]);
    const auto firstParity = feed(packets, { 4 });
    EXPECT_TRUE(firstParity.rebuilt.empty());
    EXPECT_EQ(firstParity.filled, std::vector<uint16_t> { seqOf(packets[4]) });
    EXPECT_TRUE(feed(packets, { 0, 1 }).rebuilt.empty()); // both under one parity packet

    // A picture of one packet with its own parity, lost: not taken for the parity of the picture
    // before, but rebuilt.
    const auto small = throughEncoder({ { 700, 800 }, { 300 } }, 100);
    ASSERT_EQ(small.size(), 6u); // 0-1, parity 2-3; 4, parity 5
    const auto lone = feed(small, { 4 });
    EXPECT_TRUE(lone.filled.empty());
    ASSERT_EQ(lone.rebuilt.size(), 1u);
    EXPECT_EQ(lone.rebuilt[0], small[4]);
}

// A picture that lost two packets gets one back as a resend: the parity kept waiting rebuilds the
// other then. A resend of a packet that was already rebuilt is only taken as a duplicate.
TEST(ParityRecovery, KeptParityRebuildsOnceAResendLeavesOnePacketMissing)
{
    const auto packets = throughEncoder({ { 800, 600, 1000, 200 } }, 25);
    ASSERT_EQ(packets.size(), 5u);
    ParityRecovery recovery(kParityType);
    EXPECT_TRUE(recovery.onPacket(packets[0]).empty());
    EXPECT_TRUE(recovery.onPacket(packets[3]).empty());
    EXPECT_TRUE(recovery.onPacket(packets[4]).empty()); // 1 and 2 missing
    const auto rebuilt = recovery.onPacket(packets[2]); // 2 resent
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_EQ(rebuilt[0], packets[1]);
    EXPECT_TRUE(recovery.onPacket(packets[1]).empty()); // 1 resent as well, needlessly
    EXPECT_EQ(recovery.rebuilt(), 1u);
}

// Parity from the wire is checked field by field: every truncation, and every field made to
// claim more than the packet holds, yields no parity or no packet, never a read past the end.
TEST(ParityRecovery, DamagedParityIsRefused)
{
    const auto packets = throughEncoder({ { 800, 600, 1000, 200 } }, 25);
    ASSERT_EQ(packets.size(), 5u);
    const Packet& parity = packets[4];
    ASSERT_TRUE(parseParity(parity));
    EXPECT_EQ(parseParity(parity)->protectedSequences,
        (std::vector<uint16_t> {
            seqOf(packets[0]), seqOf(packets[1]), seqOf(packets[2]), seqOf(packets[3]) }));
    // Fed with one media packet lost, so that anything accepted would be rebuilt.
    auto rebuildsWithin = [](ParityRecovery& recovery, const std::vector<Packet>& packets) {
        size_t n = 0;
        for (size_t i : { 0, 2, 3, 4 })
            n += recovery.onPacket(packets[i]).size();
        return n;
    };
    auto rebuildsWith = [&](const Packet& damaged) {
        ParityRecovery recovery(kParityType);
        for (size_t i : { 0, 2, 3 })
            recovery.onPacket(packets[i]);
        return recovery.onPacket(damaged).size();
    };
    ASSERT_EQ(rebuildsWith(parity), 1u);
    for (size_t size = 0; size < parity.size(); ++size) {
        const Packet cut(parity.begin(), parity.begin() + size);
        EXPECT_EQ(rebuildsWith(cut), 0u) << "cut to " << size;
    }
    constexpr size_t fec = 12; // the FEC header, after the RTP header
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    } cases[] = {
        { "RTP version 1", 0, 0x40 },
        { "CSRCs past the end", 0, 0x8f },
        { "an extension past the end", 0, 0x90 },
        { "padding past the end", 0, 0xa0 },
        { "the FEC header's extension flag", fec, uint8_t(parity[fec] | 0x80) },
        { "a long mask with no room for it", fec, uint8_t(parity[fec] | 0x40) },
        { "a protection length past the end", fec + 10, 0xff },
        { "no packet in the mask", fec + 12, 0 },
        { "a recovered length over the protection", fec + 8, 0xff },
    };
    for (const auto& c : cases) {
        Packet damaged = parity;
        damaged[c.at] = c.value;
        if (std::string(c.what) == "no packet in the mask")
            damaged[c.at + 1] = 0;
        EXPECT_EQ(rebuildsWith(damaged), 0u) << c.what;
    }
    // A stream that numbers its packets anew, far behind the old numbers, is followed from there.
    ParityRecovery renumbered(kParityType);
    for (size_t i : { 0, 1, 2, 3, 4 }) {
        Packet later = packets[i];
        later[2] = uint8_t(later[2] + 0x40); // the same picture, 16384 numbers on
        renumbered.onPacket(later);
    }
    EXPECT_EQ(rebuildsWithin(renumbered, packets), 1u);
    // A media packet shorter than an RTP header is not kept, and rebuilds nothing.
    ParityRecovery recovery(kParityType);
    EXPECT_TRUE(recovery.onPacket(Packet(5, 0x80)).empty());
    EXPECT_TRUE(recovery.onPacket(Packet {}).empty());
}

} // namespace
} // namespace kovra::webrtc::detail
