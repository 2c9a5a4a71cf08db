#include "peer_pair.h"

#include <QElapsedTimer>

#include <atomic>

namespace kovra::webrtc::test {
namespace {

// Publisher -> server (relay only) -> subscriber, without decoding at the server.
TEST(Forwarding, ReceivedRtpIsSentOnUndecoded)
{
    PeerConnectionFactory factory;
    Configuration relay = PeerPair::loopbackConfig();
    relay.decodeReceivedMedia = false;
    PeerPair ingest(factory, relay); // a: publisher, b: server side
    auto source = factory.createVideoSource(true);
    ingest.a->addTransceiver(
        factory.createVideoTrack(source), { RtpTransceiverDirection::sendOnly, { "p" }, {} });
    ASSERT_TRUE(ingest.negotiate());
    ASSERT_TRUE(ingest.waitConnected());

    QElapsedTimer clock;
    clock.start();
    int n = 0;
    auto pump = [&](auto done, int maxFrames) {
        for (int i = 0; i < maxFrames && !done(); ++i, ++n) {
            source->pushFrame(
                VideoFrame(PlanarBuffer::create(640, 360), VideoRotation::rotation0, clock.nsecsElapsed()));
            waitUntil([&] { return clock.elapsed() >= (n + 1) * 33; }, 100);
        }
        return done();
    };
    ASSERT_TRUE(pump([&] { return !ingest.db.receivers.empty(); }, 90));
    auto published = ingest.db.receivers.front();
    EXPECT_FALSE(std::dynamic_pointer_cast<VideoTrack>(published->track()) == nullptr);

    PeerPair egress(factory, PeerPair::loopbackConfig()); // a: server side, b: subscriber
    auto sender = egress.a->addForwardedTrack(published, { RtpTransceiverDirection::sendOnly, { "p" }, {} });
    ASSERT_TRUE(sender);
    ASSERT_TRUE(egress.negotiate());
    ASSERT_TRUE(egress.waitConnected());
    ASSERT_TRUE(pump([&] { return !egress.db.receivers.empty(); }, 90));
    auto remote = std::dynamic_pointer_cast<VideoTrack>(egress.db.receivers.front()->track());
    ASSERT_TRUE(remote);
    CountingRenderer renderer;
    remote->addRenderer(&renderer);
    // The subscriber joined mid-stream: its decoder needs a key frame, which its request
    // (passed back through the server) makes the publisher send.
    EXPECT_TRUE(pump([&] { return renderer.frames >= 20; }, 150));
    EXPECT_EQ(renderer.width, 640);

    EXPECT_TRUE(egress.a->removeTrack(sender));
    remote->removeRenderer(&renderer);
    // A receiver without media yet cannot be forwarded.
    PeerPair idle(factory);
    auto recvOnly = idle.a->addTransceiver(MediaKind::video, { RtpTransceiverDirection::recvOnly, {}, {} });
    EXPECT_THROW(egress.a->addForwardedTrack(recvOnly->receiver(), {}), WebRtcError);
}

} // namespace
} // namespace kovra::webrtc::test
