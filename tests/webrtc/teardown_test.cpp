// Closing peer connections whose media is still flowing.
#include "peer_pair.h"
#include "platform/thread_handover.h"
#include "webrtc/internal/gst_glue.h"
#include "webrtc/internal/receive_isolation.h"

#include <gst/gst.h>

#include <chrono>
#include <memory>
#include <thread>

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

// What reaches the pads of one kind of element inside the connections: counted, and the first
// packet once `slow` is set takes 300 ms on its way through (one still in flight when asked to stop).
// The probes share the counts: the connections outlive the case (their teardown follows the
// channels' close grace).
struct PacketCounts {
    std::atomic<int> arrived { 0 };
    std::atomic<int> inside { 0 };
    std::atomic<bool> slow { false };
    std::atomic<bool> slowSeen { false };
};

struct PacketWatch {
    using Ref = std::shared_ptr<PacketCounts>;
    const Ref counts = std::make_shared<PacketCounts>();
    PacketCounts* operator->() const { return counts.get(); }

    void watch(GstElement* element)
    {
        GstPad* pad = gst_element_get_static_pad(element, "sink");
        ASSERT_TRUE(pad);
        auto* ref = new Ref(counts);
        platform::handoverSent(); // GStreamer's locks, which hand the counts to the probe, are unseen
        gst_pad_add_probe(
            pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            [](GstPad*, GstPadProbeInfo*, gpointer data) {
                const platform::HandoverScope handover;
                PacketCounts& w = **static_cast<Ref*>(data);
                ++w.inside;
                ++w.arrived;
                if (w.slow.exchange(false)) {
                    w.slowSeen = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                }
                --w.inside;
                return GST_PAD_PROBE_OK;
            },
            ref,
            [](gpointer data) {
                platform::handoverReceived();
                delete static_cast<Ref*>(data);
            });
        gst_object_unref(pad);
    }
};

std::vector<GstElement*> webrtcbins()
{
    std::vector<GstElement*> out;
    detail::forEachElementWithin(detail::sharedPipeline(), [&](GstElement* e) {
        if (detail::isMadeBy(e, "webrtcbin"))
            out.push_back(e);
    });
    return out;
}

// A connection going down takes nothing more from its peer: once its receiving is stopped, a
// packet already on its way has gone through, and what the peer sends after (data, media,
// reports) reaches neither the SCTP decoder nor anything past the transports' receive queues.
TEST(Teardown, AStoppedConnectionTakesNothingMoreFromItsPeer)
{
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto dc = pair.a->createDataChannel("chat", {});
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(
        waitUntil([&] { return dc->readyState() == DataChannelState::open && !pair.db.channels.empty(); }));
    auto far = pair.db.channels.front();
    ASSERT_TRUE(waitUntil([&] { return far->readyState() == DataChannelState::open; }));
    const auto connections = webrtcbins();
    ASSERT_EQ(connections.size(), 2u);

    PacketWatch decoders, transports;
    for (GstElement* webrtc : connections)
        detail::forEachElementWithin(webrtc, [&](GstElement* e) {
            if (detail::isMadeBy(e, "sctpdec"))
                decoders.watch(e);
            else if (detail::isMadeBy(e, "dtlssrtpdec"))
                transports.watch(e);
        });
    decoders->slow = true;
    ASSERT_TRUE(far->sendData({ { 'h', 'i' }, false }));
    ASSERT_TRUE(waitUntil([&] { return decoders->slowSeen.load(); }, 10000));

    for (GstElement* webrtc : connections)
        detail::stopReceiving(webrtc);
    EXPECT_EQ(decoders->inside.load(), 0) << "a packet was still on its way into the SCTP decoder";

    const int decoded = decoders->arrived, received = transports->arrived;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(dc->sendData({ { uint8_t('a'), uint8_t('0' + i) }, false }));
        ASSERT_TRUE(far->sendData({ { uint8_t('b'), uint8_t('0' + i) }, false }));
    }
    // Both transports hear the other's messages (and their acknowledgements)...
    ASSERT_TRUE(waitUntil([&] { return transports->arrived >= received + 10; }, 10000));
    // ...which go no further.
    EXPECT_EQ(decoders->arrived.load(), decoded);
    pair.a->close();
    pair.b->close();
}

} // namespace
} // namespace kovra::webrtc::test
