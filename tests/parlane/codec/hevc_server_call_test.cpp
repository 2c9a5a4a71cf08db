// An H.265 screen track published through the product's encoder crosses the stand-in server (which
// forwards RTP without decoding) and a late subscriber decodes it with the product's decoder.
#include "access_token.h"
#include "codec_test_support.h"
#include "hevc_call_support.h"
#include "parlane/codec/kovra_video_decoder_factory.h"
#include "signal_server.h"
#include "signal_test_client.h"
#include "webrtc/runtime.h"
#include "webrtc_media_backend.h"

#include <QDateTime>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace parlane::test;
using namespace kovra::webrtc;
using namespace kovra::zadivur_server;
using R = zadivur::SignalResponse;

namespace {

constexpr const char* kKey = "codeckey";
constexpr const char* kSecret = "codec-secret";
constexpr int kWidth = 640;
constexpr int kHeight = 360;

// One peer connection signalled through the server's v1 endpoint, candidates trickled both ways.
struct Member : PeerConnectionDelegate {
    Member(PeerConnectionFactory& factory, uint16_t port, const std::string& identity)
    {
        Configuration c;
        c.loopbackOnly = true;
        pc = factory.createPeerConnection(c, {}, this);
        EXPECT_TRUE(signal.open(
            kovra::test::v1Url(port), kovra::test::roomJoinToken(identity, "codec-room", kKey, kSecret)));
        joined = signal.nextOfKind(R::kJoin).has_value();
    }
    ~Member() override
    {
        pc->setDelegate(nullptr);
        pc->close();
    }
    void didGenerateIceCandidate(const IceCandidate& c) override
    {
        zadivur::SignalRequest req;
        nlohmann::json j { { "candidate", c.sdp() }, { "sdpMLineIndex", c.sdpMLineIndex() } };
        if (c.sdpMid())
            j["sdpMid"] = *c.sdpMid();
        req.mutable_trickle()->set_candidateinit(j.dump());
        req.mutable_trickle()->set_target(zadivur::PUBLISHER);
        signal.send(req);
    }
    void didAddReceiver(std::shared_ptr<RtpReceiver> r, const std::vector<std::string>&) override
    {
        receivers.push_back(std::move(r));
    }
    void pollTrickle()
    {
        while (auto t = signal.next([](const R& r) { return r.has_trickle(); }, 0)) {
            auto j = nlohmann::json::parse(t->trickle().candidateinit(), nullptr, false);
            if (j.is_discarded() || !j.contains("candidate"))
                continue;
            std::optional<std::string> mid;
            if (j.contains("sdpMid"))
                mid = j["sdpMid"].get<std::string>();
            pc->addIceCandidate(IceCandidate(j["candidate"], j.value("sdpMLineIndex", 0), mid), [](auto) {});
        }
    }
    // Offers with `id`, applies the server's answer.
    bool negotiate(uint32_t id)
    {
        bool offered = false;
        pc->createOffer({}, [&](auto offer, auto) {
            if (offer)
                pc->setLocalDescription(*offer, [&](auto err) { offered = !err; });
        });
        if (!kovra::webrtc::test::waitUntil([&] { return offered; }, 5000))
            return false;
        zadivur::SignalRequest req;
        req.mutable_offer()->set_type("offer");
        req.mutable_offer()->set_sdp(pc->localDescription()->sdp());
        req.mutable_offer()->set_id(id);
        signal.send(req);
        auto answer = signal.next([&](const R& r) { return r.has_answer() && r.answer().id() == id; }, 10000);
        if (!answer)
            return false;
        bool applied = false;
        pc->setRemoteDescription(
            SessionDescription(SdpType::answer, answer->answer().sdp()), [&](auto err) { applied = !err; });
        return kovra::webrtc::test::waitUntil([&] { return applied; }, 5000);
    }

    kovra::test::SignalTestClient signal;
    std::unique_ptr<PeerConnection> pc;
    bool joined = false;
    std::vector<std::shared_ptr<RtpReceiver>> receivers;
};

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
    WebRtcMediaBackend backend;
    backend.applySettings({});
    SignalServer server({}, KeySet { { kKey, kSecret } }, backend);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    auto encoders = std::make_shared<WatchedEncoderFactory>();
    PeerConnectionFactory factory(encoders, std::make_shared<parlane::KovraVideoDecoderFactory>());

    Member publisher(factory, server.port(), "host");
    ASSERT_TRUE(publisher.joined);
    auto source = factory.createVideoSource(true);
    RtpTransceiverInit init { RtpTransceiverDirection::sendOnly, { "screen" }, {} };
    init.sendEncodings = { RtpEncodingParameters {} };
    init.sendEncodings[0].maxBitrateBps = 4'000'000;
    auto transceiver = publisher.pc->addTransceiver(factory.createVideoTrack(source, "screen"), init);
    transceiver->setCodecPreferences(
        preferring(factory.rtpSenderCapabilities(MediaKind::video).codecs, "H265"));
    zadivur::SignalRequest add;
    add.mutable_add_track()->set_cid("screen");
    add.mutable_add_track()->set_type(zadivur::VIDEO);
    add.mutable_add_track()->set_source(zadivur::SCREEN_SHARE);
    add.mutable_add_track()->set_width(kWidth);
    add.mutable_add_track()->set_height(kHeight);
    add.mutable_add_track()->add_simulcast_codecs()->set_codec("H265");
    publisher.signal.send(add);
    auto published = publisher.signal.nextOfKind(R::kTrackPublished);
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
        *source, kWidth, kHeight,
        [&] { return encoders->lastFallback() && encoders->lastFallback()->kovra().frames() >= 10; }, 150,
        trickle));

    viewer = std::make_unique<Member>(factory, server.port(), "viewer");
    ASSERT_TRUE(viewer->joined);
    std::optional<R> requirement;
    ASSERT_TRUE(pumpStripes(
        *source, kWidth, kHeight,
        [&] {
            if (!requirement)
                requirement = viewer->signal.nextOfKind(R::kMediaSectionsRequirement, 0);
            return requirement.has_value();
        },
        150, trickle));
    // The viewer asks for H.265 alone: offered H.264 and H.265, the server's answer names H.264 for
    // the forwarded section and the H.265 packets then match no codec of the viewer's section.
    auto receiving
        = viewer->pc->addTransceiver(MediaKind::video, { RtpTransceiverDirection::recvOnly, {}, {} });
    auto h265Only = factory.rtpSenderCapabilities(MediaKind::video).codecs;
    std::erase_if(h265Only, [](const RtpCodecCapability& c) { return c.name != "H265"; });
    receiving->setCodecPreferences(h265Only);
    ASSERT_TRUE(viewer->negotiate(1));
    ASSERT_TRUE(pumpStripes(
        *source, kWidth, kHeight, [&] { return !viewer->receivers.empty(); }, 150, trickle));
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
        *source, kWidth, kHeight, [&] { return renderer.count() >= 10; }, 240, trickleAndAsk);
    EXPECT_GE(renderer.count(), 10);

    auto* encoder = encoders->lastFallback();
    ASSERT_TRUE(encoder);
    EXPECT_FALSE(encoder->usingStock());
    EXPECT_GE(encoder->kovra().keyframes(), 2) << "the viewer's keyframe request did not arrive";
    EXPECT_EQ(encoder->kovra().errors(), 0);
    EXPECT_EQ(parlane::KovraVideoPolicy::observed(), (parlane::ObservedProfile { "444", 10 }));
    EXPECT_EQ(
        statText(*viewer->pc, "inbound-rtp", "decoderImplementation"), "KovraVideoToolboxHEVCDecoder(BGRA)");
    auto picture = renderer.newest();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), kWidth);
    EXPECT_EQ(picture->height(), kHeight);
    ASSERT_EQ(picture->pixelFormat(), VideoPixelFormat::bgra);
    EXPECT_GT(renderer.contrast(), 120) << "full chroma lost through the server";
    remote->removeRenderer(&renderer);
}
} // namespace
