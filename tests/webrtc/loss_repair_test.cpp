// Lost video packets on a lossy link: with repair they are asked for again and resent, and the
// picture goes on without a key frame; without it every loss waits for one.
#include "peer_pair.h"
#include "webrtc/internal/gst_glue.h"
#include "webrtc/internal/signalled_streams.h"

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

// A connected pair sending one screen track from a to b, with b's pictures counted, settled; the
// counters read since then.
struct RepairRoad {
    explicit RepairRoad(bool repair)
        : RepairRoad(withRepair(repair, -1), withRepair(repair, -1))
    {
    }
    RepairRoad(const Configuration& sending, const Configuration& receiving)
        : config(sending)
        , pair(factory, sending, receiving)
        , source(factory.createVideoSource(true))
    {
    }

    // A parity percent of -1 turns forward error correction off.
    static Configuration withRepair(bool repair, int parityPercent)
    {
        Configuration config = PeerPair::loopbackConfig();
        config.retransmission = repair;
        config.forwardErrorCorrection = parityPercent >= 0;
        config.parityPercent = std::max(0, parityPercent);
        // Room for several requests of one packet (none is given up here), and short of the
        // backlog the receiver cuts to a key frame (16 pictures) when the pictures behind a gap
        // come at once.
        config.lossRepairWindowMs = 300;
        return config;
    }

    // Connects, and sends until b shows pictures and has settled; the counters start there.
    void start()
    {
        RtpTransceiverInit init;
        init.direction = RtpTransceiverDirection::sendOnly;
        init.streamIds = { "screen" };
        sender = pair.a->addTransceiver(factory.createVideoTrack(source), init)->sender();
        ASSERT_TRUE(pair.negotiate());
        ASSERT_TRUE(pair.waitConnected());
        ASSERT_TRUE(pushFramesUntil(
            *source, 640, 360, [&] { return !pair.db.receivers.empty(); }, kStepFrames));
        remote = std::dynamic_pointer_cast<VideoTrack>(pair.db.receivers.front()->track());
        ASSERT_TRUE(remote);
        remote->addRenderer(&renderer);
        push(20);
        waitUntilSettled([&] { return int(renderer.frames); });
        const auto ssrcs = sender->parameters().encodings;
        ASSERT_FALSE(ssrcs.empty());
        ASSERT_TRUE(ssrcs.front().ssrc);
        ssrc = *ssrcs.front().ssrc;
        keysBefore = keyFrames();
        encodedBefore = encoded();
        decodedBefore = decoded();
        ASSERT_GE(keysBefore, 1);
    }

    ~RepairRoad()
    {
        if (remote)
            remote->removeRenderer(&renderer);
    }

    void push(int frames)
    {
        pushFramesUntil(
            *source, 640, 360, [] { return false; }, frames);
    }

    double keyFrames() { return statOf(*pair.b, "inbound-rtp", "keyFramesDecoded", ssrc).value_or(-1); }
    double encoded() { return statOf(*pair.a, "outbound-rtp", "framesEncoded", ssrc).value_or(-1); }
    // Decoded, not shown: pictures that arrive together after a repair are shown newest only.
    double decoded() { return statOf(*pair.b, "inbound-rtp", "framesDecoded", ssrc).value_or(-1); }
    double requests() { return statOf(*pair.a, "outbound-rtp", "nackCount", ssrc).value_or(0); }
    // The receiver's own counts of the stream (-1 when not reported).
    double received(const char* name) { return statOf(*pair.b, "inbound-rtp", name, ssrc).value_or(-1); }
    double sent() { return statOf(*pair.a, "outbound-rtp", "packetsSent", ssrc).value_or(-1); }
    // Lost packets a resend filled: the resends received, but for those that came twice or late.
    double repaired()
    {
        return received("retransmittedPacketsReceived") - received("packetsDuplicated")
            - received("packetsDiscarded");
    }

    PeerConnectionFactory factory;
    Configuration config;
    PeerPair pair;
    std::shared_ptr<VideoSource> source;
    std::shared_ptr<RtpSender> sender;
    std::shared_ptr<VideoTrack> remote;
    CountingRenderer renderer;
    uint32_t ssrc = 0;
    double keysBefore = 0, encodedBefore = 0, decodedBefore = 0;
};

class LossRepairRoad : public ::testing::TestWithParam<bool> { };

TEST_P(LossRepairRoad, LostVideoPacketsAreResentOrWaitForAKeyFrame)
{
    const bool repair = GetParam();
    RepairRoad road(repair);
    road.start();
    if (HasFatalFailure())
        return;

    // Both sides negotiate an RTX payload type for H.264; the offer announces the RTX stream.
    const std::string offer = road.pair.a->localDescription()->sdp(),
                      answer = road.pair.b->localDescription()->sdp();
    for (const std::string* sdp : { &offer, &answer }) {
        EXPECT_EQ(sdp->find(" rtx/90000") != std::string::npos, repair) << *sdp;
        EXPECT_EQ(sdp->find("apt=96") != std::string::npos, repair) << *sdp;
    }
    EXPECT_EQ(offer.find("a=ssrc-group:FID ") != std::string::npos, repair) << offer;

    // About six packets of two hundred frames lost (each way, so requests are lost too).
    LinkImpairment loss;
    loss.lossFraction = 0.03;
    road.pair.a->setLinkImpairment(loss);
    road.push(200);
    road.pair.a->setLinkImpairment({});
    road.push(10);
    waitUntilSettled([&] { return int(road.renderer.frames); }, 600, 10000);

    const double keysDuring = road.keyFrames() - road.keysBefore;
    const double encodedDuring = road.encoded() - road.encodedBefore;
    const double decodedDuring = road.decoded() - road.decodedBefore;
    const double requests = road.requests();
    if (repair) {
        EXPECT_GT(requests, 0) << "no packet was asked for again";
        EXPECT_EQ(keysDuring, 0) << "a key frame was needed";
        EXPECT_GE(decodedDuring, encodedDuring - 3) << "pictures were lost";
        // Every packet sent is counted once by the receiver: received, filled by a resend, or
        // given up; so the link's own loss can be told from what the repair left.
        EXPECT_GT(road.repaired(), 0) << "the receiver counted no resend";
        // Each figure is read from a report of its own: a resend still on its way between two
        // reads is counted in one and not the other, so the sum is awaited (it settles or stays
        // off, which is the fault this looks for).
        double counted = -1, sent = -2;
        kovra::test::pumpUntilUnscaled(
            [&] {
                counted = road.received("packetsReceived") + road.repaired() + road.received("packetsLost");
                sent = road.sent();
                return sent >= 0 && counted == sent;
            },
            std::chrono::seconds(5));
        EXPECT_EQ(counted, sent);
    } else {
        EXPECT_EQ(requests, 0);
        EXPECT_EQ(road.received("retransmittedPacketsReceived"), -1) << "resends counted without RTX";
        EXPECT_GE(keysDuring, 1) << "losses were repaired without retransmission";
        EXPECT_LT(decodedDuring, encodedDuring) << "no picture waited for a key frame";
    }
}

// The RTP session that sends `ssrc` as its own stream (both peers' sessions share the pipeline),
// with a new reference; null when none does.
GObject* sendingSession(uint32_t ssrc)
{
    GObject* found = nullptr;
    detail::forEachElementWithin(detail::sharedPipeline(), [&](GstElement* e) {
        if (found || !detail::isMadeBy(e, "rtpsession") || !detail::SignalledStreams::sendsOwnStream(e, ssrc))
            return;
        g_object_get(e, "internal-session", &found, nullptr);
    });
    return found;
}

// A sender quiet for a few seconds (a still screen sends nothing) is timed out by its RTP session
// as a sender; once it sends again its stream is still the one announced, counted under the same
// SSRC, and its packets carry that SSRC.
TEST(SenderPause, AStreamThatPausesKeepsItsSsrcAndItsCounts)
{
    RepairRoad road(true);
    road.start();
    if (HasFatalFailure())
        return;
    const std::string offer = road.pair.a->localDescription()->sdp();
    EXPECT_NE(offer.find("a=ssrc:" + std::to_string(road.ssrc) + " "), std::string::npos) << offer;
    ASSERT_GE(road.sent(), 1);

    GObject* session = sendingSession(road.ssrc);
    ASSERT_NE(session, nullptr);
    struct Heard {
        uint32_t ssrc;
        std::atomic<bool> quiet { false };
    } heard { road.ssrc };
    const gulong handler = g_signal_connect(session, "on-sender-timeout",
        G_CALLBACK(+[](GObject*, GObject* source, gpointer data) {
            auto* h = static_cast<Heard*>(data);
            guint ssrc = 0;
            g_object_get(source, "ssrc", &ssrc, nullptr);
            if (ssrc == h->ssrc)
                h->quiet = true;
        }),
        &heard);
    // The session times a sender out after at least five seconds without a packet.
    const bool timedOut = waitUntil([&] { return heard.quiet.load(); }, 30000);
    g_signal_handler_disconnect(session, handler);
    g_object_unref(session);
    ASSERT_TRUE(timedOut) << "the session never timed the quiet sender out";

    const double before = road.sent(), receivedBefore = road.received("packetsReceived");
    EXPECT_GE(before, 1) << "the quiet sender's stream was no longer reported";
    road.push(30);
    double sent = -1;
    waitUntil([&] { return (sent = road.sent()) > before; }, 10000);
    EXPECT_GT(sent, before) << "the sender's stream was no longer counted under its SSRC";
    // The resumed packets reach the receiver under the announced SSRC.
    double received = -1;
    waitUntil([&] { return (received = road.received("packetsReceived")) > receivedBefore; }, 10000);
    EXPECT_GT(received, receivedBefore);
}

INSTANTIATE_TEST_SUITE_P(Video, LossRepairRoad, ::testing::Values(true, false),
    [](const auto& info) { return info.param ? "WithRetransmission" : "WithoutRetransmission"; });

// Under loss with repair on, the receiver's reports carry a block for the picture's stream and
// one for its resends. Every statistics report of the sender keeps the picture's own block (its
// lost count only grows, and reaches the losses), whichever block came last.
TEST(LossRepairFeedback, EveryReportKeepsThePicturesOwnReceiverBlock)
{
    RepairRoad road(true);
    road.start();
    if (HasFatalFailure())
        return;
    LinkImpairment loss;
    loss.lossFraction = 0.03;
    road.pair.a->setLinkImpairment(loss);
    int samples = 0, missing = 0;
    double lost = 0;
    bool fell = false;
    for (int round = 0; round < 20; ++round) {
        road.push(10);
        const auto now = statOf(*road.pair.a, "remote-inbound-rtp", "packetsLost", road.ssrc);
        ++samples;
        if (!now) {
            ++missing;
            continue;
        }
        fell = fell || *now < lost;
        lost = std::max(lost, *now);
    }
    road.pair.a->setLinkImpairment({});
    EXPECT_EQ(missing, 0) << "of " << samples << " reports, " << missing << " had no block for the picture";
    EXPECT_FALSE(fell) << "the lost count went back";
    EXPECT_GT(lost, 0) << "no loss was reported";
    EXPECT_GT(road.requests(), 0);
}

// The connection's first loss, and its only one, just after a pause: the resend is the first
// packet of the RTX stream, with no second one behind it to vouch for that stream, and the pause
// is all the packet spacing the receiver has seen. The packet is repaired within the window all
// the same, and no picture waits for a key frame.
TEST(LossRepairFirstLoss, ALoneLostPacketAfterAPauseIsResentInTime)
{
    RepairRoad road(true);
    road.start();
    if (HasFatalFailure())
        return;
    LinkImpairment one;
    one.dropRtpPacket = 2; // the first packet of the next frame tells the receiver of the pause
    road.pair.a->setLinkImpairment(one);
    road.push(30);
    road.pair.a->setLinkImpairment({});
    waitUntilSettled([&] { return int(road.renderer.frames); }, 600, 10000);

    EXPECT_GE(road.requests(), 1) << "the lost packet was not asked for again";
    EXPECT_EQ(road.keyFrames() - road.keysBefore, 0) << "the lone loss waited for a key frame";
    // The receiver tells of the repair: one packet put back, none given up, and what it counts of
    // the stream itself is what was sent but the lost one (the resend came on the RTX stream).
    EXPECT_GE(road.received("nackCount"), 1);
    EXPECT_EQ(road.repaired(), 1);
    EXPECT_EQ(road.received("packetsLost"), 0);
    EXPECT_EQ(road.received("packetsReceived"), road.sent() - 1);
    EXPECT_GE(road.decoded() - road.decodedBefore, road.encoded() - road.encodedBefore - 3)
        << "pictures were lost";
}

// The last packet of every second picture lost on the way (its marker bit tells it from the
// parity after it). The sender keeps no history to resend from, while the
// receiver waits for a gap as with repair: with parity after every picture each lost packet is
// rebuilt as the parity arrives, and no picture waits for a key frame; without parity every loss
// does.
class ParityRepairRoad : public ::testing::TestWithParam<bool> { };

TEST_P(ParityRepairRoad, LostPacketsArePutBackFromParityWithoutAResendOrAKeyFrame)
{
    const bool parity = GetParam();
    RepairRoad road(
        RepairRoad::withRepair(false, parity ? 50 : -1), RepairRoad::withRepair(true, parity ? 0 : -1));
    road.start();
    if (HasFatalFailure())
        return;
    const std::string offer = road.pair.a->localDescription()->sdp(),
                      answer = road.pair.b->localDescription()->sdp();
    for (const std::string* sdp : { &offer, &answer }) {
        EXPECT_EQ(sdp->find(" red/90000") != std::string::npos, parity) << *sdp;
        EXPECT_EQ(sdp->find(" ulpfec/90000") != std::string::npos, parity) << *sdp;
        EXPECT_EQ(sdp->find(" rtx/90000"), std::string::npos) << *sdp;
    }
    LinkImpairment drops;
    drops.dropEveryMarkedRtpPacket = 2;
    road.pair.a->setLinkImpairment(drops);
    road.push(60);
    road.pair.a->setLinkImpairment({});
    road.push(10);
    waitUntilSettled([&] { return int(road.renderer.frames); }, 600, 10000);

    const double keysDuring = road.keyFrames() - road.keysBefore;
    const double encodedDuring = road.encoded() - road.encodedBefore;
    const double decodedDuring = road.decoded() - road.decodedBefore;
    if (parity) {
        EXPECT_EQ(keysDuring, 0) << "a loss waited for a key frame";
        EXPECT_GE(decodedDuring, encodedDuring - 3) << "pictures were lost";
    } else {
        EXPECT_GE(keysDuring, 1) << "the losses did not reach the pictures";
        EXPECT_LT(decodedDuring, encodedDuring - 3) << "no picture waited for a key frame";
    }
}

INSTANTIATE_TEST_SUITE_P(Video, ParityRepairRoad, ::testing::Values(true, false),
    [](const auto& info) { return info.param ? "WithParity" : "WithoutParity"; });

// The receiver's RED decoder gets its payload types anew whenever a stream starts, and lets RED
// packets through undecoded while it swaps them; its fixed payload type, checked first, must hold
// the RED number from the first stream on, also after a second stream started.
TEST(ParityRedDecoding, TheRedPayloadTypeStaysFixedAsNewStreamsStart)
{
    RepairRoad road(RepairRoad::withRepair(true, 10), RepairRoad::withRepair(true, 0));
    road.start();
    if (HasFatalFailure())
        return;
    auto second = road.factory.createVideoSource(true);
    RtpTransceiverInit init;
    init.direction = RtpTransceiverDirection::sendOnly;
    init.streamIds = { "window" };
    road.pair.a->addTransceiver(road.factory.createVideoTrack(second), init);
    ASSERT_TRUE(road.pair.negotiate());
    ASSERT_TRUE(pushFramesUntil(
        *second, 320, 240, [&] { return road.pair.db.receivers.size() >= 2; }, kStepFrames));

    const std::string answer = road.pair.b->localDescription()->sdp();
    const size_t red = answer.find(" red/90000");
    ASSERT_NE(red, std::string::npos) << answer;
    const size_t number = answer.rfind("a=rtpmap:", red) + 9;
    const int redType = std::stoi(answer.substr(number, red - number));
    int decoders = 0;
    detail::forEachElementWithin(detail::sharedPipeline(), [&](GstElement* element) {
        if (!detail::isMadeBy(element, "rtpreddec"))
            return;
        int fixed = -1;
        g_object_get(element, "pt", &fixed, nullptr);
        if (fixed < 0)
            return; // a's, which receives nothing
        ++decoders;
        EXPECT_EQ(fixed, redType);
    });
    EXPECT_EQ(decoders, 1) << "the receiver's RED decoder has no fixed payload type";
}

} // namespace
} // namespace kovra::webrtc::test
