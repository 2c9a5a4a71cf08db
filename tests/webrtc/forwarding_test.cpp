#include "peer_pair.h"
#include "webrtc/internal/forward_gate.h"
#include "webrtc/internal/gst_glue.h"

#include <QElapsedTimer>

#include <atomic>
#include <map>
#include <set>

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
    ASSERT_TRUE(pump([&] { return !ingest.db.receivers.empty(); }, 300));
    auto published = ingest.db.receivers.front();
    EXPECT_FALSE(std::dynamic_pointer_cast<VideoTrack>(published->track()) == nullptr);

    PeerPair egress(factory, PeerPair::loopbackConfig()); // a: server side, b: subscriber
    auto sender = egress.a->addForwardedTrack(published, { RtpTransceiverDirection::sendOnly, { "p" }, {} });
    ASSERT_TRUE(sender);
    ASSERT_TRUE(egress.negotiate());
    ASSERT_TRUE(egress.waitConnected());
    ASSERT_TRUE(pump([&] { return !egress.db.receivers.empty(); }, 300));
    auto remote = std::dynamic_pointer_cast<VideoTrack>(egress.db.receivers.front()->track());
    ASSERT_TRUE(remote);
    CountingRenderer renderer;
    remote->addRenderer(&renderer);
    // The subscriber joined mid-stream: its decoder needs a key frame, which its request
    // (passed back through the server) makes the publisher send.
    EXPECT_TRUE(pump([&] { return renderer.frames >= 20; }, 450));
    EXPECT_EQ(renderer.width, 640);

    EXPECT_TRUE(egress.a->removeTrack(sender));
    remote->removeRenderer(&renderer);
    // A receiver without media yet cannot be forwarded.
    PeerPair idle(factory);
    auto recvOnly = idle.a->addTransceiver(MediaKind::video, { RtpTransceiverDirection::recvOnly, {}, {} });
    EXPECT_THROW(egress.a->addForwardedTrack(recvOnly->receiver(), {}), WebRtcError);
}

TEST(ForwardGate, KeyFrameStartsAreRecognised)
{
    struct Case {
        const char* codec;
        std::vector<uint8_t> payload;
        bool key;
    };
    const Case cases[] = {
        { "H264", { 0x65, 0x88 }, true }, // IDR slice
        { "H264", { 0x67, 0x42 }, true }, // SPS
        { "H264", { 0x41, 0x9a }, false }, // non-IDR slice
        { "H264", { 0x78, 0x00, 0x02, 0x67, 0x42, 0x00, 0x01, 0x68 }, true }, // STAP-A with SPS
        { "H264", { 0x78, 0x00, 0x02, 0x41, 0x9a }, false }, // STAP-A without
        { "H264", { 0x78, 0x00, 0x09, 0x67 }, false }, // STAP-A size beyond the packet
        { "H264", { 0x7c, 0x85 }, true }, // FU-A start of an IDR slice
        { "H264", { 0x7c, 0x05 }, false }, // FU-A continuation
        { "H264", { 0x7c, 0x81 }, false }, // FU-A start of a delta slice
        { "H264", {}, false }, { "H265", { 0x40, 0x01 }, true }, // VPS
        { "H265", { 0x26, 0x01 }, true }, // IDR_W_RADL
        { "H265", { 0x02, 0x01 }, false }, // TRAIL_R
        { "H265", { 0x60, 0x01, 0x00, 0x02, 0x40, 0x01 }, true }, // aggregation with a VPS
        { "H265", { 0x62, 0x01, 0x93 }, true }, // FU start of IDR_W_RADL
        { "H265", { 0x62, 0x01, 0x13 }, false }, // FU continuation
        { "H265", { 0x62, 0x01 }, false }, // truncated FU
        { "OPUS", { 0x00 }, true }, // no key frames to wait for
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::rtpPayloadStartsKeyFrame(c.codec, c.payload.data(), c.payload.size()), c.key)
            << c.codec << " " << int(c.payload.empty() ? -1 : c.payload[0]);
}

TEST(ForwardGate, PausedPacketsAreDroppedAndResumeWaitsForAKeyFrameWithoutAGap)
{
    detail::ForwardGate gate;
    struct Step {
        uint16_t seq;
        bool active, key;
        std::optional<uint16_t> out;
        bool wish;
    };
    const Step steps[] = {
        { 65534, true, false, 65534, false },
        { 65535, true, false, 65535, false },
        { 0, false, false, std::nullopt, false }, // paused
        { 1, false, true, std::nullopt, false },
        { 2, true, false, std::nullopt, true }, // resumed: a delta picture waits
        { 3, true, true, 0, false }, // the key frame follows 65535 directly
        { 4, true, false, 1, false },
        { 5, true, false, 2, false },
    };
    for (const auto& s : steps) {
        gate.active = s.active;
        EXPECT_EQ(gate.onPacket(s.seq, [&] { return s.key; }), s.out) << "seq " << s.seq;
        EXPECT_EQ(gate.takeKeyFrameWish(), s.wish) << "seq " << s.seq;
    }
}

// A subscriber's forwarded copy is paused (nothing reaches it) and resumed on a key frame.
TEST(Forwarding, PausedSubscriberGetsNothingAndResumesOnAKeyFrame)
{
    PeerConnectionFactory factory;
    Configuration relay = PeerPair::loopbackConfig();
    relay.decodeReceivedMedia = false;
    PeerPair ingest(factory, relay);
    auto source = factory.createVideoSource(false);
    ingest.a->addTrack(factory.createVideoTrack(source), { "p" });
    ASSERT_TRUE(ingest.negotiate());
    ASSERT_TRUE(ingest.waitConnected());
    ASSERT_TRUE(pushFramesUntil(
        *source, 320, 240, [&] { return !ingest.db.receivers.empty(); }, 300));
    PeerPair egress(factory);
    auto sender = egress.a->addForwardedTrack(
        ingest.db.receivers[0], { RtpTransceiverDirection::sendOnly, { "p" }, {} });
    ASSERT_TRUE(egress.negotiate());
    ASSERT_TRUE(egress.waitConnected());
    ASSERT_TRUE(pushFramesUntil(
        *source, 320, 240, [&] { return !egress.db.receivers.empty(); }, 300));
    auto remote = std::dynamic_pointer_cast<VideoTrack>(egress.db.receivers[0]->track());
    ASSERT_TRUE(remote);
    CountingRenderer renderer;
    remote->addRenderer(&renderer);
    ASSERT_TRUE(pushFramesUntil(
        *source, 320, 240, [&] { return renderer.frames >= 10; }, 300));
    auto inbound = [&](const char* key) {
        const auto report = fetch(*egress.b);
        double v = 0;
        for (auto* s : report.ofType("inbound-rtp"))
            v += s->number(key).value_or(0);
        return v;
    };

    auto parameters = sender->parameters();
    ASSERT_EQ(parameters.encodings.size(), 1u);
    parameters.encodings[0].isActive = false;
    sender->setParameters(parameters);
    pushFramesUntil(
        *source, 320, 240, [] { return false; }, 15);
    waitUntilSettled([&] { return renderer.frames.load(); }); // what was under way arrives
    const int frozen = renderer.frames;
    const double packetsFrozen = inbound("packetsReceived");
    pushFramesUntil(
        *source, 320, 240, [] { return false; }, 45);
    EXPECT_LE(renderer.frames - frozen, 1);
    EXPECT_LE(inbound("packetsReceived") - packetsFrozen, 2);

    // Resumed: the first picture is a key frame and the sequence shows no gap to recover.
    const double keys = inbound("keyFramesDecoded"), lost = inbound("packetsLost");
    parameters.encodings[0].isActive = true;
    sender->setParameters(parameters);
    EXPECT_TRUE(pushFramesUntil(
        *source, 320, 240, [&] { return renderer.frames >= frozen + 20; }, 400));
    EXPECT_GT(inbound("keyFramesDecoded"), keys);
    EXPECT_LE(inbound("packetsLost") - lost, 2);
    remote->removeRenderer(&renderer);
}

// With the owner's hook, every key frame a subscriber needs (the start of forwarding, each of its
// own requests) is asked for through the hook, which a server spaces with its other requests.
TEST(Forwarding, SubscriberKeyFrameRequestsTakeTheOwnersHook)
{
    PeerConnectionFactory factory;
    Configuration relay = PeerPair::loopbackConfig();
    relay.decodeReceivedMedia = false;
    PeerPair ingest(factory, relay);
    auto source = factory.createVideoSource(false);
    ingest.a->addTrack(factory.createVideoTrack(source), { "p" });
    ASSERT_TRUE(ingest.negotiate());
    ASSERT_TRUE(ingest.waitConnected());
    ASSERT_TRUE(pushFramesUntil(
        *source, 320, 240, [&] { return !ingest.db.receivers.empty(); }, 90));
    auto published = ingest.db.receivers[0];

    int hookCalls = 0;
    ForwardingOptions options;
    options.requestKeyFrame = [&] {
        ++hookCalls;
        published->requestKeyFrame(); // what a server does once its spacing allows
    };
    PeerPair egress(factory);
    egress.a->addForwardedTrack(published, { RtpTransceiverDirection::sendOnly, { "p" }, {} }, options);
    ASSERT_TRUE(egress.negotiate());
    ASSERT_TRUE(egress.waitConnected());
    ASSERT_TRUE(pushFramesUntil(
        *source, 320, 240, [&] { return !egress.db.receivers.empty(); }, 90));
    auto remote = std::dynamic_pointer_cast<VideoTrack>(egress.db.receivers[0]->track());
    ASSERT_TRUE(remote);
    CountingRenderer renderer;
    remote->addRenderer(&renderer);
    EXPECT_TRUE(pushFramesUntil(
        *source, 320, 240, [&] { return renderer.frames >= 10; }, 120));
    EXPECT_GE(hookCalls, 1) << "the start of forwarding asks through the hook";

    // Two requests of the subscriber, 400 ms apart (its own limit lets both out).
    pushFramesUntil(
        *source, 320, 240, [] { return false; }, 15);
    const int before = hookCalls;
    egress.b->receivers()[0]->requestKeyFrame();
    pushFramesUntil(
        *source, 320, 240, [] { return false; }, 12);
    egress.b->receivers()[0]->requestKeyFrame();
    EXPECT_TRUE(pushFramesUntil(
        *source, 320, 240, [&] { return hookCalls - before >= 2; }, 90));
    EXPECT_EQ(hookCalls - before, 2);
    remote->removeRenderer(&renderer);
}

// A subscriber that offers H.264 and H.265 gets the forwarded H.265 stream: the answer's section
// is the forwarding one (sendonly, the codec the publisher sends under the offer's payload type),
// not a new receive-only transceiver, and the subscriber decodes it.
TEST(Forwarding, AnswerToASubscriberOfferNamesTheForwardedCodec)
{
    PeerConnectionFactory factory;
    Configuration relay = PeerPair::loopbackConfig();
    relay.decodeReceivedMedia = false;
    PeerPair ingest(factory, relay); // a: publisher, b: server side
    auto source = factory.createVideoSource(false);
    auto published = ingest.a->addTransceiver(
        factory.createVideoTrack(source), { RtpTransceiverDirection::sendOnly, { "p" }, {} });
    std::vector<RtpCodecCapability> h265First;
    for (const auto& c : factory.rtpSenderCapabilities(MediaKind::video).codecs)
        if (c.name == "H265")
            h265First.insert(h265First.begin(), c);
        else
            h265First.push_back(c);
    ASSERT_EQ(h265First.front().name, "H265");
    published->setCodecPreferences(h265First);
    ASSERT_TRUE(ingest.negotiate());
    ASSERT_TRUE(ingest.waitConnected());
    ASSERT_TRUE(pushFramesUntil(
        *source, 320, 240, [&] { return !ingest.db.receivers.empty(); }, 90));

    PeerPair egress(factory, PeerPair::loopbackConfig()); // a: subscriber (offers), b: server side
    auto wanted = egress.a->addTransceiver(MediaKind::video, { RtpTransceiverDirection::recvOnly, {}, {} });
    ASSERT_EQ(wanted->codecPreferences().front().name, "H264"); // both offered, H.264 first
    auto sender = egress.b->addForwardedTrack(
        ingest.db.receivers[0], { RtpTransceiverDirection::sendOnly, { "p" }, {} });
    ASSERT_TRUE(sender);
    ASSERT_TRUE(egress.negotiate());
    const std::string answer = egress.b->localDescription()->sdp();
    const auto video = answer.find("m=video");
    ASSERT_NE(video, std::string::npos);
    EXPECT_NE(answer.find("H265/90000", video), std::string::npos) << answer;
    EXPECT_EQ(answer.find("H264/90000", video), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=sendonly", video), std::string::npos) << answer;
    ASSERT_TRUE(egress.waitConnected());
    ASSERT_TRUE(pushFramesUntil(
        *source, 320, 240, [&] { return !egress.da.receivers.empty(); }, 120));
    auto remote = std::dynamic_pointer_cast<VideoTrack>(egress.da.receivers.front()->track());
    ASSERT_TRUE(remote);
    CountingRenderer renderer;
    remote->addRenderer(&renderer);
    EXPECT_TRUE(pushFramesUntil(
        *source, 320, 240, [&] { return renderer.frames >= 10; }, 150));
    // The receive statistics can trail the decoded pictures on a loaded machine.
    std::string decoder;
    auto decoderNamed = [&] {
        const auto report = fetch(*egress.a); // outlives the entries it hands out
        for (auto* s : report.ofType("inbound-rtp"))
            if (auto v = s->text("decoderImplementation"))
                decoder = *v;
        return !decoder.empty();
    };
    EXPECT_TRUE(pushFramesUntil(*source, 320, 240, decoderNamed, 90));
    EXPECT_EQ(decoder, "libavcodec hevc");

    // The subscriber offers again: the negotiated section stays the forwarding one.
    const size_t transceivers = egress.b->transceivers().size();
    EXPECT_TRUE(egress.negotiate());
    const std::string again = egress.b->localDescription()->sdp();
    EXPECT_NE(again.find("H265/90000"), std::string::npos) << again;
    EXPECT_NE(again.find("a=sendonly"), std::string::npos) << again;
    EXPECT_EQ(egress.b->transceivers().size(), transceivers);
    const int before = renderer.frames;
    EXPECT_TRUE(pushFramesUntil(
        *source, 320, 240, [&] { return renderer.frames >= before + 10; }, 150));
    remote->removeRenderer(&renderer);
}

// The pads of peer connections that forwarded copies feed (a copy's queue sends into one).
std::set<GstPad*> forwardedInputs()
{
    std::set<GstPad*> out;
    detail::forEachElementWithin(detail::sharedPipeline(), [&](GstElement* e) {
        if (!detail::isMadeBy(e, "queue"))
            return;
        GstPad* src = gst_element_get_static_pad(e, "src");
        if (GstPad* peer = gst_pad_get_peer(src)) {
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(peer), "transceiver"))
                out.insert(peer); // kept alive by its element for the test's length
            gst_object_unref(peer);
        }
        gst_object_unref(src);
    });
    return out;
}

// One publisher's stream forwarded to two subscribers; the first one's copy ends while the
// publisher sends: its connection's input flushes (as when the subscriber's connection goes), the
// copy is taken down, the connection closes. Whatever the ended copy answers, the publisher's
// stream goes on reaching the other subscriber and a new one: a copy that stops must not stop the
// stream it is a copy of (nor, through it, the publisher's connection).
TEST(Forwarding, ACopyThatEndsLeavesThePublishersStreamToTheOthers)
{
    PeerConnectionFactory factory;
    Configuration relay = PeerPair::loopbackConfig();
    relay.decodeReceivedMedia = false;
    PeerPair ingest(factory, relay);
    auto source = factory.createVideoSource(false);
    ingest.a->addTrack(factory.createVideoTrack(source), { "p" });
    ASSERT_TRUE(ingest.negotiate());
    ASSERT_TRUE(ingest.waitConnected());
    ASSERT_TRUE(pushFramesUntil(
        *source, 320, 240, [&] { return !ingest.db.receivers.empty(); }, 300));
    const auto published = ingest.db.receivers[0];

    struct Subscriber {
        std::unique_ptr<PeerPair> pair;
        std::shared_ptr<RtpSender> sender;
        CountingRenderer renderer;
        std::shared_ptr<VideoTrack> remote;
    };
    auto subscribe = [&](Subscriber& s) {
        s.pair = std::make_unique<PeerPair>(factory);
        s.sender
            = s.pair->a->addForwardedTrack(published, { RtpTransceiverDirection::sendOnly, { "p" }, {} });
        if (!s.pair->negotiate() || !s.pair->waitConnected())
            return false;
        if (!pushFramesUntil(
                *source, 320, 240, [&] { return !s.pair->db.receivers.empty(); }, 300))
            return false;
        s.remote = std::dynamic_pointer_cast<VideoTrack>(s.pair->db.receivers[0]->track());
        if (!s.remote)
            return false;
        s.remote->addRenderer(&s.renderer);
        return pushFramesUntil(
            *source, 320, 240, [&] { return s.renderer.frames >= 10; }, 300);
    };
    Subscriber ending, staying, fresh;
    ASSERT_TRUE(subscribe(ending));
    const auto endingInputs = forwardedInputs();
    ASSERT_EQ(endingInputs.size(), 1u);
    ASSERT_TRUE(subscribe(staying));

    for (GstPad* input : endingInputs)
        gst_pad_send_event(input, gst_event_new_flush_start());
    pushFramesUntil(
        *source, 320, 240, [] { return false; }, 20);
    ASSERT_TRUE(ending.pair->a->removeTrack(ending.sender));
    ending.remote->removeRenderer(&ending.renderer);
    ending.pair->a->close();
    pushFramesUntil(
        *source, 320, 240, [] { return false; }, 20);

    const int before = staying.renderer.frames;
    EXPECT_TRUE(pushFramesUntil(
        *source, 320, 240, [&] { return staying.renderer.frames >= before + 30; }, 300))
        << "the staying subscriber's pictures stopped after another's copy ended ("
        << staying.renderer.frames - before << " more)";
    EXPECT_TRUE(subscribe(fresh)) << "a new subscriber got no pictures of the publisher's stream";
    staying.remote->removeRenderer(&staying.renderer);
    if (fresh.remote)
        fresh.remote->removeRenderer(&fresh.renderer);
}

// A publisher sending two tracks on one bundled connection; the receiving side's output of the
// first stops (webrtcbin takes the pad of a section going inactive down while its sender may still
// be sending). The second track, and the connection with it, go on: one stream that stops must not
// pause the transport every stream of the connection comes through.
TEST(Forwarding, AStreamWhoseOutputStopsLeavesTheConnectionsOtherStreamsRunning)
{
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto first = factory.createVideoSource(false), second = factory.createVideoSource(false);
    auto firstSender = pair.a->addTrack(factory.createVideoTrack(first, "first"), { "p" });
    pair.a->addTrack(factory.createVideoTrack(second, "second"), { "p" });
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());
    auto pushBoth = [&](auto done, int frames) {
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < frames && !done(); ++i) {
            for (auto* source : { first.get(), second.get() })
                source->pushFrame(VideoFrame(
                    PlanarBuffer::create(320, 240), VideoRotation::rotation0, clock.nsecsElapsed()));
            waitUntil([&] { return clock.elapsed() >= (i + 1) * 33; }, 100);
        }
        return done();
    };
    ASSERT_TRUE(pushBoth([&] { return pair.db.receivers.size() >= 2; }, 300));
    std::map<std::string, std::shared_ptr<VideoTrack>> tracks;
    for (const auto& receiver : pair.db.receivers)
        if (auto video = std::dynamic_pointer_cast<VideoTrack>(receiver->track()))
            tracks[video->trackId()] = video;
    ASSERT_TRUE(tracks.count("first") && tracks.count("second"));
    CountingRenderer renderer;
    tracks["second"]->addRenderer(&renderer);
    ASSERT_TRUE(pushBoth([&] { return renderer.frames >= 10; }, 300));

    // The receiving element's output pad of the first track goes down, as webrtcbin does it.
    const auto firstSsrc = firstSender->parameters().encodings.at(0).ssrc;
    ASSERT_TRUE(firstSsrc);
    GstPad* firstOutput = nullptr;
    detail::forEachElementWithin(detail::sharedPipeline(), [&](GstElement* e) {
        if (firstOutput || !detail::isMadeBy(e, "tee"))
            return;
        GstPad* sink = gst_element_get_static_pad(e, "sink");
        GstPad* peer = gst_pad_get_peer(sink);
        gst_object_unref(sink);
        if (!peer)
            return;
        GstCaps* caps = gst_pad_get_current_caps(peer);
        guint ssrc = 0;
        const bool received = caps && gst_structure_get_uint(gst_caps_get_structure(caps, 0), "ssrc", &ssrc);
        if (caps)
            gst_caps_unref(caps);
        if (received && ssrc == *firstSsrc)
            firstOutput = peer;
        else
            gst_object_unref(peer);
    });
    ASSERT_TRUE(firstOutput) << "no received stream's output found";
    gst_pad_set_active(firstOutput, FALSE);
    gst_object_unref(firstOutput);

    const int before = renderer.frames;
    EXPECT_TRUE(pushBoth([&] { return renderer.frames >= before + 30; }, 300))
        << "the second track stopped once the first one's output went down (" << renderer.frames - before
        << " more pictures)";
    tracks["second"]->removeRenderer(&renderer);
}

std::set<std::string> fingerprintsOf(const std::string& sdp)
{
    std::set<std::string> found;
    for (size_t at = sdp.find("a=fingerprint:"); at != std::string::npos;
         at = sdp.find("a=fingerprint:", at + 1))
        found.insert(sdp.substr(at, sdp.find_first_of("\r\n", at) - at));
    return found;
}

// A publisher swaps codecs by replacing its track: the server takes the old forwarded section down
// and forwards the new one to the same subscriber. Every offer keeps the one DTLS fingerprint of
// the bundled transport, and the subscriber decodes the new codec.
TEST(Forwarding, ARepublishedTrackReachesAnExistingSubscriberInItsNewCodec)
{
    PeerConnectionFactory factory;
    Configuration relay = PeerPair::loopbackConfig();
    relay.decodeReceivedMedia = false;
    PeerPair ingest(factory, relay); // a: publisher, b: server side
    auto h264Source = factory.createVideoSource(false);
    auto replaced = ingest.a->addTransceiver(
        factory.createVideoTrack(h264Source), { RtpTransceiverDirection::sendOnly, { "p" }, {} });
    ASSERT_TRUE(ingest.negotiate());
    ASSERT_TRUE(ingest.waitConnected());
    ASSERT_TRUE(pushFramesUntil(
        *h264Source, 320, 240, [&] { return !ingest.db.receivers.empty(); }, 90));

    PeerPair egress(factory, PeerPair::loopbackConfig()); // a: server side (offers), b: subscriber
    auto channel = egress.a->createDataChannel("_reliable", DataChannelInit {});
    auto first = egress.a->addForwardedTrack(
        ingest.db.receivers[0], { RtpTransceiverDirection::sendOnly, { "p" }, {} });
    ASSERT_TRUE(first);
    ASSERT_TRUE(egress.negotiate());
    ASSERT_TRUE(egress.waitConnected());
    EXPECT_EQ(fingerprintsOf(egress.a->localDescription()->sdp()).size(), 1u);
    ASSERT_TRUE(pushFramesUntil(
        *h264Source, 320, 240, [&] { return !egress.db.receivers.empty(); }, 120));

    // The republish: the publisher takes its H.264 track down and sends H.265 on a new section;
    // the old one is forwarded no more.
    EXPECT_TRUE(ingest.a->removeTrack(replaced->sender()));
    auto h265Source = factory.createVideoSource(false);
    auto republished = ingest.a->addTransceiver(
        factory.createVideoTrack(h265Source), { RtpTransceiverDirection::sendOnly, { "p2" }, {} });
    std::vector<RtpCodecCapability> h265Only;
    for (const auto& c : factory.rtpSenderCapabilities(MediaKind::video).codecs)
        if (c.name == "H265")
            h265Only.push_back(c);
    ASSERT_FALSE(h265Only.empty());
    republished->setCodecPreferences(h265Only);
    ASSERT_TRUE(ingest.negotiate());
    ASSERT_TRUE(pushFramesUntil(
        *h265Source, 320, 240, [&] { return ingest.db.receivers.size() >= 2; }, 90));
    EXPECT_TRUE(egress.a->removeTrack(first));
    ASSERT_TRUE(egress.negotiate());
    auto second = egress.a->addForwardedTrack(
        ingest.db.receivers[1], { RtpTransceiverDirection::sendOnly, { "p2" }, {} });
    ASSERT_TRUE(second);
    ASSERT_TRUE(egress.negotiate());
    const std::string offer = egress.a->localDescription()->sdp();
    EXPECT_EQ(fingerprintsOf(offer).size(), 1u) << offer;
    EXPECT_NE(offer.find("H265/90000"), std::string::npos) << offer;
    ASSERT_TRUE(pushFramesUntil(
        *h265Source, 320, 240, [&] { return egress.db.receivers.size() >= 2; }, 120));
    auto remote = std::dynamic_pointer_cast<VideoTrack>(egress.db.receivers.back()->track());
    ASSERT_TRUE(remote);
    CountingRenderer renderer;
    remote->addRenderer(&renderer);
    EXPECT_TRUE(pushFramesUntil(
        *h265Source, 320, 240, [&] { return renderer.frames >= 10; }, 150));
    remote->removeRenderer(&renderer);

    // Taking the second section down negotiates too.
    EXPECT_TRUE(egress.a->removeTrack(second));
    EXPECT_TRUE(egress.negotiate());
    EXPECT_EQ(fingerprintsOf(egress.a->localDescription()->sdp()).size(), 1u);
}

} // namespace
} // namespace kovra::webrtc::test
