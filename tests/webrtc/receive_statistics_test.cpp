// The figures a receiving side's statistics add to what webrtcbin reports: packets counted at
// the ICE level, the selected pair's state, and the receive queue's and decoder's timings.
#include "peer_pair.h"
#include "webrtc/internal/ice_counters.h"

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

} // namespace kovra::webrtc::test
