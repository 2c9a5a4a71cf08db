// The figures a receiving side's statistics add to what webrtcbin reports: packets counted at
// the ICE level, the selected pair's state, and the receive queue's and decoder's timings.
#include "peer_pair.h"
#include "stream_opening.h"
#include "webrtc/internal/ice_counters.h"
#include "webrtc/internal/received_totals.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <thread>

namespace kovra::webrtc::test {
namespace {

Statistics entry(std::string id, std::string type, std::map<std::string, StatisticsValue> values = {})
{
    Statistics st;
    st.id = std::move(id);
    st.type = std::move(type);
    st.values = std::move(values);
    return st;
}

} // namespace

TEST(ReceiveStatistics, IceFiguresGoOnTheTransportAndItsSelectedPairOnly)
{
    struct Case {
        const char* name;
        int sources;
        IceConnectionState ice;
        bool pairSelected;
        bool expectPackets, expectState;
    };
    const Case cases[] = {
        { "connected and counted", 1, IceConnectionState::connected, true, true, true },
        { "completed", 1, IceConnectionState::completed, true, true, true },
        { "checking", 1, IceConnectionState::checking, true, true, false },
        { "no source counted: absent, not zero", 0, IceConnectionState::connected, true, false, true },
        { "no pair selected", 1, IceConnectionState::connected, false, true, false },
    };
    for (const auto& c : cases) {
        StatisticsReport report;
        report.statistics.emplace("T",
            entry("T", "transport",
                c.pairSelected ? std::map<std::string, StatisticsValue> { { "selectedCandidatePairId",
                    std::string("P") } }
                               : std::map<std::string, StatisticsValue> {}));
        report.statistics.emplace("P", entry("P", "candidate-pair"));
        report.statistics.emplace("Q", entry("Q", "candidate-pair", { { "state", std::string("failed") } }));
        detail::IcePacketCounters counters;
        counters.sources = c.sources;
        counters.packetsReceived = 42;
        counters.bytesReceived = 4200;
        detail::addIceFigures(report, counters, c.ice);
        const auto& t = report.statistics.at("T");
        const auto& p = report.statistics.at("P");
        EXPECT_EQ(t.number("packetsReceived").has_value(), c.expectPackets) << c.name;
        EXPECT_EQ(p.number("packetsReceived").has_value(), c.expectPackets && c.pairSelected) << c.name;
        EXPECT_EQ(p.text("state").has_value(), c.expectState) << c.name;
        if (c.expectState) {
            EXPECT_EQ(p.text("state"), "succeeded") << c.name;
            ASSERT_TRUE(std::holds_alternative<bool>(p.values.at("nominated"))) << c.name;
        }
        EXPECT_EQ(report.statistics.at("Q").text("state"), "failed")
            << c.name << ": another pair is left alone";
    }
}

TEST(ReceiveStatistics, ASubscriberReportCarriesTransportPairAndDecoderFigures)
{
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto source = factory.createVideoSource(true);
    RtpTransceiverInit init;
    init.direction = RtpTransceiverDirection::sendOnly;
    init.streamIds = { "screen" };
    ASSERT_TRUE(pair.a->addTransceiver(factory.createVideoTrack(source), init)->sender());
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());

    const Statistics* inbound = nullptr;
    const Statistics* transport = nullptr;
    const Statistics* selected = nullptr;
    StatisticsReport report;
    auto read = [&] {
        report = fetch(*pair.b);
        inbound = transport = selected = nullptr;
        for (auto* s : report.ofType("inbound-rtp"))
            if (s->number("framesDecoded").value_or(0) >= 20)
                inbound = s;
        for (auto* s : report.ofType("transport")) {
            transport = s;
            if (auto id = s->text("selectedCandidatePairId"); id && report.statistics.count(*id))
                selected = &report.statistics.at(*id);
        }
        return inbound && transport && selected;
    };
    ASSERT_TRUE(pushFramesUntil(*source, 640, 360, read, 300)) << "no decoded frames or no selected pair";

    EXPECT_GT(inbound->number("framesPerSecond").value_or(0), 5.0);
    EXPECT_LE(inbound->number("framesPerSecond").value_or(0), 40.0);
    const double decoded = *inbound->number("framesDecoded");
    EXPECT_GT(inbound->number("totalDecodeTime").value_or(0), 0.0);
    EXPECT_LT(*inbound->number("totalDecodeTime"), decoded * 0.5);
    EXPECT_GT(inbound->number("totalInterFrameDelay").value_or(0), 0.0);
    EXPECT_GE(inbound->number("jitterBufferEmittedCount").value_or(0), decoded);
    EXPECT_GE(inbound->number("jitterBufferDelay").value_or(-1), 0.0);
    EXPECT_FALSE(inbound->number("jitterBufferTargetDelay")) << "not measured here: absent";

    const double rtpPackets = inbound->number("packetsReceived").value_or(0);
    EXPECT_GT(transport->number("packetsReceived").value_or(0), rtpPackets) << "RTCP and DTLS count too";
    EXPECT_EQ(selected->text("state"), "succeeded");
    EXPECT_TRUE(std::get<bool>(selected->values.at("nominated")));
    EXPECT_GT(selected->number("packetsReceived").value_or(0), 0.0);

    // A still sender (no frames) keeps the ICE count moving with RTCP.
    const double before = transport->number("packetsReceived").value_or(0);
    double after = before;
    waitUntil(
        [&] {
            auto r = fetch(*pair.b);
            for (auto* s : r.ofType("transport"))
                after = s->number("packetsReceived").value_or(0);
            return after > before;
        },
        15000);
    EXPECT_GT(after, before);
}

namespace {

// An RTP session (GStreamer's own) inside a bin standing in for webrtcbin, fed RTP of one stream.
struct SessionFeed {
    GstElement* bin = gst_bin_new(nullptr);
    GstElement* session = nullptr;
    GstPad* source = gst_pad_new("feed", GST_PAD_SRC);
    uint16_t seq = 0;

    explicit SessionFeed(const std::shared_ptr<detail::ReceivedTotals>& totals)
    {
        gst_object_ref_sink(bin);
        detail::watchReceivedTotals(bin, totals);
        session = gst_element_factory_make("rtpsession", nullptr);
        gst_bin_add(GST_BIN(bin), session);
        GstPad* sink = gst_element_request_pad_simple(session, "recv_rtp_sink");
        GstElement* out = gst_element_factory_make("fakesink", nullptr);
        g_object_set(out, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(bin), out);
        gst_element_link_pads(session, "recv_rtp_src", out, "sink");
        gst_element_set_state(bin, GST_STATE_PLAYING);
        gst_pad_link(source, sink);
        gst_object_unref(sink);
        gst_pad_set_active(source, TRUE);
        openStream(
            source, "feed", "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96");
    }
    ~SessionFeed()
    {
        gst_element_set_state(bin, GST_STATE_NULL);
        gst_object_unref(source);
        gst_object_unref(bin);
    }
    void push(uint32_t ssrc, int packets)
    {
        for (int i = 0; i < packets; ++i) {
            GstBuffer* buffer = gst_rtp_buffer_new_allocate(100, 0, 0);
            GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
            gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
            gst_rtp_buffer_set_ssrc(&rtp, ssrc);
            gst_rtp_buffer_set_payload_type(&rtp, 96);
            gst_rtp_buffer_set_seq(&rtp, seq);
            gst_rtp_buffer_set_timestamp(&rtp, 3000u * seq);
            ++seq;
            gst_rtp_buffer_unmap(&rtp);
            gst_pad_push(source, buffer);
        }
    }
    // The session drops the stream `ssrc` as it does one that went quiet or said goodbye: it
    // emits `signal` with the source still whole, then lets it go.
    void drop(uint32_t ssrc, const char* signal)
    {
        GObject* internal = nullptr;
        g_object_get(session, "internal-session", &internal, nullptr);
        GObject* src = nullptr;
        g_signal_emit_by_name(internal, "get-source-by-ssrc", guint(ssrc), &src);
        ASSERT_NE(src, nullptr);
        g_signal_emit_by_name(internal, signal, src);
        g_object_unref(src);
        g_object_unref(internal);
    }
};

} // namespace

// A session drops a stream seconds after its last packet (or its goodbye) and with it the stream's
// counts, while its receiver and decoded frames stay: the counts it had are kept, and added to
// what the session counts anew should the stream come back.
TEST(ReceiveStatistics, AStreamTheSessionDropsKeepsItsCounts)
{
    gst_init(nullptr, nullptr);
    for (const char* signal : { "on-timeout", "on-bye-timeout" }) {
        auto totals = std::make_shared<detail::ReceivedTotals>();
        SessionFeed feed(totals);
        feed.push(1111, 20);
        EXPECT_TRUE(totals->carried().empty()) << signal;
        feed.drop(1111, signal);
        auto carried = totals->carried();
        ASSERT_EQ(carried.count(1111), 1u) << signal;
        // The probation packets are counted once the stream is validated.
        EXPECT_GE(carried[1111].packets, 18u) << signal;
        EXPECT_EQ(carried[1111].bytes, carried[1111].packets * 100) << signal;
        const uint64_t first = carried[1111].packets;
        feed.push(1111, 10);
        feed.drop(1111, signal);
        EXPECT_GE(totals->carried()[1111].packets, first + 8) << signal;
    }
}

TEST(ReceiveStatistics, CarriedCountsStandAloneOrAddToWhatIsCountedAnew)
{
    const detail::ReceivedTotals::Counts carried { 100, 10000, 3, 5 };
    struct Case {
        const char* name;
        std::map<std::string, StatisticsValue> before;
        uint64_t packets, bytes, nacks;
        int64_t lost;
    };
    const Case cases[] = {
        { "nothing counted now", {}, 100, 10000, 3, 5 },
        { "counted anew",
            { { "packetsReceived", uint64_t(7) }, { "bytesReceived", uint64_t(700) },
                { "packetsLost", int64_t(1) }, { "nackCount", uint64_t(2) } },
            107, 10700, 5, 6 },
    };
    for (const auto& c : cases) {
        auto st = entry("IT-1", "inbound-rtp", c.before);
        detail::ReceivedTotals::add(carried, st);
        EXPECT_EQ(st.number("packetsReceived"), double(c.packets)) << c.name;
        EXPECT_EQ(st.number("bytesReceived"), double(c.bytes)) << c.name;
        EXPECT_EQ(st.number("nackCount"), double(c.nacks)) << c.name;
        EXPECT_EQ(st.number("packetsLost"), double(c.lost)) << c.name;
    }
}

TEST(ReceiveStatistics, APeerNamingEverNewStreamsCannotGrowTheCarriedCounts)
{
    detail::ReceivedTotals totals;
    for (uint32_t ssrc = 1; ssrc <= detail::ReceivedTotals::kKept + 10; ++ssrc)
        totals.forgotten(ssrc, { 1, 1, 0, 0 });
    const auto carried = totals.carried();
    EXPECT_EQ(carried.size(), detail::ReceivedTotals::kKept);
    EXPECT_EQ(carried.count(1), 0u) << "the stream dropped longest ago goes first";
    EXPECT_EQ(carried.count(detail::ReceivedTotals::kKept + 10), 1u);
}

} // namespace kovra::webrtc::test
