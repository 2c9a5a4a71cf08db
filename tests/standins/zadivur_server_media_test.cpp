// Real media through the stand-in server: WebRTC-layer clients publish and subscribe on loopback.
#include "access_token.h"
#include "signal_server.h"
#include "signal_test_client.h"
#include "webrtc/peer_connection.h"
#include "webrtc/runtime.h"
#include "webrtc/video_frame.h"
#include "webrtc_media_backend.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

using namespace kovra::zadivur_server;
using namespace kovra::webrtc;
using kovra::test::SignalTestClient;
using R = zadivur::SignalResponse;

namespace {

std::string token(const std::string& identity)
{
    AccessClaims c;
    c.issuer = "kovrakey";
    c.identity = identity;
    c.notBefore = QDateTime::currentSecsSinceEpoch() - 10;
    c.expiresAt = QDateTime::currentSecsSinceEpoch() + 600;
    c.video.room = "desk";
    c.video.roomJoin = true;
    return mintAccessToken(c, "s3cret");
}

struct CountingRenderer : VideoRenderer {
    std::atomic<int> frames { 0 };
    std::atomic<int> width { 0 };
    void renderFrame(const VideoFrame& f) override
    {
        width = f.width();
        ++frames;
    }
};

/// A v1 client: one peer connection, signalling through the test client, trickle both ways.
struct Client : PeerConnectionDelegate {
    Client(PeerConnectionFactory& factory, uint16_t port, const std::string& identity)
    {
        Configuration c;
        c.loopbackOnly = true;
        pc = factory.createPeerConnection(c, {}, this);
        EXPECT_TRUE(signal.open(kovra::test::v1Url(port), token(identity)));
        auto j = signal.nextOfKind(R::kJoin);
        EXPECT_TRUE(j);
        if (j)
            join = j->join();
    }
    ~Client() override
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
    void didAddReceiver(std::shared_ptr<RtpReceiver> r, const std::vector<std::string>& streams) override
    {
        receivers.push_back(r);
        streamIds.insert(streamIds.end(), streams.begin(), streams.end());
    }
    /// Applies the server's candidates that have arrived.
    void pollTrickle()
    {
        while (auto t = signal.next([](const R& r) { return r.has_trickle(); }, 0)) {
            auto j = nlohmann::json::parse(t->trickle().candidateinit());
            std::optional<std::string> mid;
            if (j.contains("sdpMid"))
                mid = j["sdpMid"].get<std::string>();
            pc->addIceCandidate(IceCandidate(j["candidate"], j["sdpMLineIndex"], mid), [](auto) {});
        }
    }
    /// Offer with the given id, wait for the answer and apply it.
    bool negotiate(uint32_t id)
    {
        bool offered = false;
        std::string sdp;
        pc->createOffer({}, [&](auto o, auto) {
            if (!o)
                return;
            sdp = o->sdp();
            pc->setLocalDescription(*o, [&](auto err) { offered = !err; });
        });
        if (!waitFor([&] { return offered; }, 5000))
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
        return waitFor([&] { return applied; }, 5000);
    }
    static bool waitFor(const std::function<bool()>& done, int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < timeoutMs) {
            QEventLoop loop;
            QTimer::singleShot(5, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return done();
    }

    SignalTestClient signal;
    std::unique_ptr<PeerConnection> pc;
    zadivur::JoinResponse join;
    std::vector<std::shared_ptr<RtpReceiver>> receivers;
    std::vector<std::string> streamIds;
};

} // namespace

TEST(ZadivurServerMedia, PublishedVideoReachesALateSubscriberDecoded)
{
    initialize();
    WebRtcMediaBackend backend;
    backend.applySettings({});
    SignalServer server({}, KeySet { { "kovrakey", "s3cret" } }, backend);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    PeerConnectionFactory factory;

    Client a(factory, server.port(), "alice");
    auto source = factory.createVideoSource(true);
    a.pc->addTransceiver(
        factory.createVideoTrack(source, "cam"), { RtpTransceiverDirection::sendOnly, { "s" }, {} });
    zadivur::SignalRequest add;
    add.mutable_add_track()->set_cid("cam");
    add.mutable_add_track()->set_type(zadivur::VIDEO);
    add.mutable_add_track()->set_source(zadivur::SCREEN_SHARE);
    add.mutable_add_track()->add_simulcast_codecs()->set_codec("H264");
    a.signal.send(add);
    auto published = a.signal.nextOfKind(R::kTrackPublished);
    ASSERT_TRUE(published);
    ASSERT_TRUE(a.negotiate(1));

    QElapsedTimer clock;
    clock.start();
    int n = 0;
    auto pump = [&](const std::function<bool()>& done, int maxFrames) {
        for (int i = 0; i < maxFrames && !done(); ++i, ++n) {
            source->pushFrame(
                VideoFrame(PlanarBuffer::create(640, 360), VideoRotation::rotation0, clock.nsecsElapsed()));
            const qint64 due = clock.elapsed() + 33;
            Client::waitFor(
                [&] {
                    a.pollTrickle();
                    return clock.elapsed() >= due;
                },
                100);
        }
        return done();
    };
    // B joins after A publishes: it is asked for a receiving section, offers, and decodes.
    pump([] { return false; }, 15);
    Client b(factory, server.port(), "bob");
    ASSERT_EQ(b.join.other_participants_size(), 1);
    ASSERT_EQ(b.join.other_participants(0).tracks_size(), 1);
    std::optional<R> requirement;
    ASSERT_TRUE(pump(
        [&] {
            if (!requirement)
                requirement = b.signal.nextOfKind(R::kMediaSectionsRequirement, 0);
            return requirement.has_value();
        },
        150));
    EXPECT_EQ(requirement->media_sections_requirement().num_videos(), 1u);
    b.pc->addTransceiver(MediaKind::video, { RtpTransceiverDirection::recvOnly, {}, {} });
    ASSERT_TRUE(b.negotiate(1));
    ASSERT_TRUE(pump(
        [&] {
            b.pollTrickle();
            return !b.receivers.empty();
        },
        150));
    const std::string trackSid = published->track_published().track().sid();
    // The section B receives on names the publisher and the track.
    const std::string msid = a.join.participant().sid() + "|" + trackSid + " " + trackSid;
    EXPECT_NE(b.pc->remoteDescription()->sdp().find("a=msid:" + msid), std::string::npos);
    auto remote = std::dynamic_pointer_cast<VideoTrack>(b.receivers.front()->track());
    ASSERT_TRUE(remote);
    CountingRenderer renderer;
    remote->addRenderer(&renderer);
    // The late joiner needs a key frame; its request travels through the server to A.
    EXPECT_TRUE(pump(
        [&] {
            b.pollTrickle();
            return renderer.frames >= 10;
        },
        200));
    EXPECT_EQ(renderer.width, 640);
    remote->removeRenderer(&renderer);
}
