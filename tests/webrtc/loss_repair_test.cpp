// Lost video packets on a lossy link: with repair they are asked for again and resent, and the
// picture goes on without a key frame; without it every loss waits for one.
#include "peer_pair.h"

namespace kovra::webrtc::test {
namespace {

std::optional<double> statOf(PeerConnection& pc, const char* type, const char* name, uint32_t ssrc)
{
    auto report = fetch(pc);
    for (auto* s : report.ofType(type))
        if (s->number("ssrc") && uint32_t(*s->number("ssrc")) == ssrc)
            return s->number(name);
    return std::nullopt;
}

class LossRepairRoad : public ::testing::TestWithParam<bool> { };

TEST_P(LossRepairRoad, LostVideoPacketsAreResentOrWaitForAKeyFrame)
{
    const bool repair = GetParam();
    Configuration config = PeerPair::loopbackConfig();
    config.retransmission = repair;
    // Room for several requests of one packet (none is given up here), and short of the backlog
    // the receiver cuts to a key frame (16 pictures) when the pictures behind a gap come at once.
    config.lossRepairWindowMs = 300;
    PeerConnectionFactory factory;
    PeerPair pair(factory, config);
    auto source = factory.createVideoSource(true);
    RtpTransceiverInit init;
    init.direction = RtpTransceiverDirection::sendOnly;
    init.streamIds = { "screen" };
    auto sender = pair.a->addTransceiver(factory.createVideoTrack(source), init)->sender();
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());

    // Both sides negotiate an RTX payload type for H.264; the offer announces the RTX stream.
    const std::string offer = pair.a->localDescription()->sdp(), answer = pair.b->localDescription()->sdp();
    for (const std::string* sdp : { &offer, &answer }) {
        EXPECT_EQ(sdp->find(" rtx/90000") != std::string::npos, repair) << *sdp;
        EXPECT_EQ(sdp->find("apt=96") != std::string::npos, repair) << *sdp;
    }
    EXPECT_EQ(offer.find("a=ssrc-group:FID ") != std::string::npos, repair) << offer;

    CountingRenderer renderer;
    ASSERT_TRUE(pushFramesUntil(
        *source, 640, 360, [&] { return !pair.db.receivers.empty(); }, 120));
    auto remote = std::dynamic_pointer_cast<VideoTrack>(pair.db.receivers.front()->track());
    ASSERT_TRUE(remote);
    remote->addRenderer(&renderer);
    pushFramesUntil(
        *source, 640, 360, [] { return false; }, 20);
    waitUntilSettled([&] { return int(renderer.frames); });

    const auto ssrcs = sender->parameters().encodings;
    ASSERT_FALSE(ssrcs.empty());
    ASSERT_TRUE(ssrcs.front().ssrc);
    const uint32_t ssrc = *ssrcs.front().ssrc;
    auto keyFrames = [&] { return statOf(*pair.b, "inbound-rtp", "keyFramesDecoded", ssrc).value_or(-1); };
    auto encoded = [&] { return statOf(*pair.a, "outbound-rtp", "framesEncoded", ssrc).value_or(-1); };
    // Decoded, not shown: pictures that arrive together after a repair are shown newest only.
    auto decoded = [&] { return statOf(*pair.b, "inbound-rtp", "framesDecoded", ssrc).value_or(-1); };
    const double keysBefore = keyFrames(), encodedBefore = encoded(), decodedBefore = decoded();
    ASSERT_GE(keysBefore, 1);

    // About six packets of two hundred frames lost (each way, so requests are lost too).
    LinkImpairment loss;
    loss.lossFraction = 0.03;
    pair.a->setLinkImpairment(loss);
    pushFramesUntil(
        *source, 640, 360, [] { return false; }, 200);
    pair.a->setLinkImpairment({});
    pushFramesUntil(
        *source, 640, 360, [] { return false; }, 10);
    waitUntilSettled([&] { return int(renderer.frames); }, 600, 10000);

    const double keysDuring = keyFrames() - keysBefore;
    const double encodedDuring = encoded() - encodedBefore;
    const double decodedDuring = decoded() - decodedBefore;
    const double requests = statOf(*pair.a, "outbound-rtp", "nackCount", ssrc).value_or(0);
    if (repair) {
        EXPECT_GT(requests, 0) << "no packet was asked for again";
        EXPECT_EQ(keysDuring, 0) << "a key frame was needed";
        EXPECT_GE(decodedDuring, encodedDuring - 3) << "pictures were lost";
    } else {
        EXPECT_EQ(requests, 0);
        EXPECT_GE(keysDuring, 1) << "losses were repaired without retransmission";
        EXPECT_LT(decodedDuring, encodedDuring) << "no picture waited for a key frame";
    }
    remote->removeRenderer(&renderer);
}

INSTANTIATE_TEST_SUITE_P(Video, LossRepairRoad, ::testing::Values(true, false),
    [](const auto& info) { return info.param ? "WithRetransmission" : "WithoutRetransmission"; });

} // namespace
} // namespace kovra::webrtc::test
