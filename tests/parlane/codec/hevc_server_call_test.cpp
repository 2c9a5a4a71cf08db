// An H.265 screen track published through the product's encoder crosses the stand-in server (which
// forwards RTP without decoding) and a late subscriber decodes it with the product's decoder; after
// a cut link on either leg the subscriber shows whole pictures again from a key frame.
#include "codec_test_support.h"
#include "hevc_call_support.h"
#include "parlane/codec/kovra_video_decoder_factory.h"
#include "server_test_peer.h"
#include "webrtc/runtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace parlane::test;
using namespace kovra::webrtc;
using R = zadivur::SignalResponse;

namespace {

constexpr const char* kKey = "codeckey";
constexpr const char* kSecret = "codec-secret";
constexpr int kServerCallWidth = 640;
constexpr int kServerCallHeight = 360;

using Member = kovra::test::ServerTestPeer;

} // namespace

namespace {
void crossTheServer();
}

TEST(HevcServerCall, ProductEncodedH265CrossesTheServerAndDecodesAtTheSubscriber)
{
    initialize();
    crossTheServer();
    // The server closes its peer connections with a short delay for their data channels; let those
    // teardowns run here rather than while the application object is destroyed.
    kovra::webrtc::test::waitUntil([] { return false; }, 400);
}

namespace {
void crossTheServer()
{
    PolicyScope policy(true, true);
    LogCapture log;
    kovra::test::InProcessServer server({ .key = kKey, .secret = kSecret, .room = "codec-room" });
    ASSERT_TRUE(server.start());
    auto encoders = std::make_shared<WatchedEncoderFactory>();
    PeerConnectionFactory factory(encoders, std::make_shared<parlane::KovraVideoDecoderFactory>());

    Member publisher(factory, server, "host");
    ASSERT_TRUE(publisher.joined);
    auto source = factory.createVideoSource(true);
    RtpTransceiverInit init { RtpTransceiverDirection::sendOnly, { "screen" }, {} };
    init.sendEncodings = { RtpEncodingParameters {} };
    init.sendEncodings[0].maxBitrateBps = 4'000'000;
    auto transceiver = publisher.pc->addTransceiver(factory.createVideoTrack(source, "screen"), init);
    transceiver->setCodecPreferences(
        preferring(factory.rtpSenderCapabilities(MediaKind::video).codecs, "H265"));
    auto published = publisher.announceVideoTrack("screen", "H265", kServerCallWidth, kServerCallHeight);
    ASSERT_TRUE(published);
    EXPECT_EQ(published->track_published().track().mime_type(), "video/H265");
    ASSERT_TRUE(publisher.negotiate(1));

    std::unique_ptr<Member> viewer;
    auto trickle = [&] {
        publisher.pollTrickle();
        if (viewer)
            viewer->pollTrickle();
    };
    // The publisher sends for a while before the viewer joins, as a host does.
    ASSERT_TRUE(pumpStripes(
        *source, kServerCallWidth, kServerCallHeight,
        [&] { return encoders->lastFallback() && encoders->lastFallback()->kovra().frames() >= 10; }, kPatientFrames,
        trickle));

    viewer = std::make_unique<Member>(factory, server, "viewer");
    ASSERT_TRUE(viewer->joined);
    std::optional<R> requirement;
    ASSERT_TRUE(pumpStripes(
        *source, kServerCallWidth, kServerCallHeight,
        [&] {
            if (!requirement)
                requirement = viewer->signal.nextOfKind(R::kMediaSectionsRequirement, 0);
            return requirement.has_value();
        },
        kPatientFrames, trickle));
    // The viewer asks for H.265 alone: offered H.264 and H.265, the server's answer names H.264 for
    // the forwarded section and the H.265 packets then match no codec of the viewer's section.
    auto receiving
        = viewer->pc->addTransceiver(MediaKind::video, { RtpTransceiverDirection::recvOnly, {}, {} });
    auto h265Only = factory.rtpSenderCapabilities(MediaKind::video).codecs;
    std::erase_if(h265Only, [](const RtpCodecCapability& c) { return c.name != "H265"; });
    receiving->setCodecPreferences(h265Only);
    ASSERT_TRUE(viewer->negotiate(1));
    ASSERT_TRUE(pumpStripes(
        *source, kServerCallWidth, kServerCallHeight, [&] { return !viewer->receivers.empty(); }, kPatientFrames, trickle));
    EXPECT_NE(viewer->pc->remoteDescription()->sdp().find("H265/90000"), std::string::npos);
    auto remote = std::dynamic_pointer_cast<VideoTrack>(viewer->receivers.front()->track());
    ASSERT_TRUE(remote);
    KeepingRenderer renderer;
    remote->addRenderer(&renderer);
    // The late viewer needs a keyframe: its request goes through the server to the product encoder.
    // Until a picture shows, it asks again every half second (a request can be lost on a busy host).
    QElapsedTimer sinceAsked;
    sinceAsked.start();
    auto trickleAndAsk = [&] {
        trickle();
        if (renderer.count() == 0 && sinceAsked.elapsed() > 500) {
            viewer->receivers.front()->requestKeyFrame(true);
            sinceAsked.restart();
        }
    };
    pumpStripes(
        *source, kServerCallWidth, kServerCallHeight, [&] { return renderer.count() >= 10; }, kPatientFrames, trickleAndAsk);
    EXPECT_GE(renderer.count(), 10);

    auto* encoder = encoders->lastFallback();
    ASSERT_TRUE(encoder);
    EXPECT_FALSE(encoder->usingStock());
    EXPECT_GE(encoder->kovra().keyframes(), 2) << "the viewer's keyframe request did not arrive";
    EXPECT_EQ(encoder->kovra().errors(), 0);
    EXPECT_EQ(parlane::KovraVideoPolicy::observed(), (parlane::ObservedProfile { "444", 10 }));
    EXPECT_EQ(
        statText(*viewer->pc, "inbound-rtp", "decoderImplementation"), "KovraHEVCDecoder(BGRA)");
    auto picture = renderer.newest();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), kServerCallWidth);
    EXPECT_EQ(picture->height(), kServerCallHeight);
    ASSERT_EQ(picture->pixelFormat(), VideoPixelFormat::bgra);
    EXPECT_GT(renderer.contrast(), 120) << "full chroma lost through the server";
    remote->removeRenderer(&renderer);

    // A cut link, every packet lost for as long as 30 pictures take to be sent, on the server's leg
    // to the viewer and then on the publisher's leg to the server: afterwards the viewer's key-frame
    // request crosses the server, the encoder answers, and only whole pictures are shown (none
    // drawn over grey where the screen did not change).
    struct Leg {
        const char* name;
        Member* member;
    };
    for (const Leg& leg :
        { Leg { "server to viewer", viewer.get() }, Leg { "publisher to server", &publisher } }) {
        SCOPED_TRACE(leg.name);
        LinkImpairment cut;
        cut.lossFraction = 1.0;
        const uint64_t droppedBefore = leg.member->pc->linkImpairmentDrops();
        const int64_t framesBefore = encoder->kovra().frames();
        leg.member->pc->setLinkImpairment(cut);
        ASSERT_TRUE(pumpStripes(
            *source, kServerCallWidth, kServerCallHeight,
            [&] { return encoder->kovra().frames() >= framesBefore + 30; }, kPatientFrames, trickle));
        leg.member->pc->setLinkImpairment({});
        EXPECT_GE(leg.member->pc->linkImpairmentDrops() - droppedBefore, 30u);
        AfterCutRenderer after;
        remote->addRenderer(&after);
        const double keyDecoded = statNumber(*viewer->pc, "inbound-rtp", "keyFramesDecoded");
        const int64_t keysSent = encoder->kovra().keyframes();
        EXPECT_TRUE(pumpStripes(
            *source, kServerCallWidth, kServerCallHeight,
            [&] {
                return statNumber(*viewer->pc, "inbound-rtp", "keyFramesDecoded") > keyDecoded
                    && after.counts().first >= 10;
            },
            kPatientFrames, trickle))
            << "no key frame decoded after the cut; the encoder made "
            << encoder->kovra().keyframes() - keysSent;
        EXPECT_EQ(after.counts().second, 0) << "pictures drawn over grey were shown after the cut";
        remote->removeRenderer(&after);
    }
}
} // namespace
