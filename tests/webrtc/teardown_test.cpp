// Closing peer connections whose media is still flowing.
#include "peer_pair.h"

namespace kovra::webrtc::test {
namespace {

// A forward added to a peer connection that never negotiates pushes packets into a webrtcbin pad
// that holds them back; closing that connection must still stop the forwarding chain.
TEST(Teardown, ClosingWithAnUnnegotiatedForwardEnds)
{
    PeerConnectionFactory factory;
    Configuration relay = PeerPair::loopbackConfig();
    relay.decodeReceivedMedia = false;
    PeerPair ingest(factory, relay);
    auto source = factory.createVideoSource(true);
    ingest.a->addTransceiver(
        factory.createVideoTrack(source), { RtpTransceiverDirection::sendOnly, { "p" }, {} });
    ASSERT_TRUE(ingest.negotiate());
    ASSERT_TRUE(ingest.waitConnected());
    ASSERT_TRUE(pushFramesUntil(
        *source, 320, 240, [&] { return !ingest.db.receivers.empty(); }, 300));

    RecordingDelegate quiet;
    auto egress = factory.createPeerConnection(PeerPair::loopbackConfig(), {}, &quiet);
    ASSERT_TRUE(egress->addForwardedTrack(
        ingest.db.receivers.front(), { RtpTransceiverDirection::sendOnly, { "p" }, {} }));
    // Packets reach the held-back pad (the forward queue holds one, the next push waits).
    int pushed = 0;
    pushFramesUntil(
        *source, 320, 240, [&] { return ++pushed >= 30; }, 30);

    // A stuck teardown never returns here (the test then ends at its time-out).
    egress->close();
    EXPECT_EQ(egress->connectionState(), PeerConnectionState::closed);
    egress.reset();

    // The publisher's stream still reaches a subscriber that negotiates properly.
    PeerPair later(factory, PeerPair::loopbackConfig());
    ASSERT_TRUE(later.a->addForwardedTrack(
        ingest.db.receivers.front(), { RtpTransceiverDirection::sendOnly, { "p" }, {} }));
    ASSERT_TRUE(later.negotiate());
    ASSERT_TRUE(later.waitConnected(20000));
    ASSERT_TRUE(pushFramesUntil(
        *source, 320, 240, [&] { return !later.db.receivers.empty(); }, 300));
    auto remote = std::dynamic_pointer_cast<VideoTrack>(later.db.receivers.front()->track());
    ASSERT_TRUE(remote);
    CountingRenderer renderer;
    remote->addRenderer(&renderer);
    EXPECT_TRUE(pushFramesUntil(
        *source, 320, 240, [&] { return renderer.frames >= 5; }, 450));
    remote->removeRenderer(&renderer);
}

} // namespace
} // namespace kovra::webrtc::test
