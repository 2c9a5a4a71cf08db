#include "peer_pair.h"
#include "webrtc/internal/gst_glue.h"
#include "webrtc/internal/sctp_association.h"
#include "webrtc/internal/sdp_sections.h"
#include "webrtc/runtime.h"

#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <utility>

namespace kovra::webrtc::test {
namespace {

std::vector<uint8_t> bytes(const std::string& s)
{
    return { s.begin(), s.end() };
}

struct Inbox {
    std::vector<DataBuffer> messages;
    std::vector<DataChannelState> states;
    DataChannel::Observer observer()
    {
        return { [this](DataChannelState s) { states.push_back(s); },
            [this](const DataBuffer& b) { messages.push_back(b); }, nullptr };
    }
};

TEST(DataChannel, MessagesFlowBothWaysOnReliableAndLossyChannels)
{
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    // Created before the offer: the reliable one announced in band, the lossy one negotiated.
    auto reliable = pair.a->createDataChannel("_reliable", DataChannelInit {});
    DataChannelInit lossyInit;
    lossyInit.ordered = false;
    lossyInit.maxRetransmits = 0;
    lossyInit.negotiated = true;
    lossyInit.channelId = 7;
    auto lossyA = pair.a->createDataChannel("_lossy", lossyInit);
    auto lossyB = pair.b->createDataChannel("_lossy", lossyInit);
    Inbox reliableA, lossyInA, lossyInB;
    reliable->setObserver(reliableA.observer());
    lossyA->setObserver(lossyInA.observer());
    lossyB->setObserver(lossyInB.observer());

    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(waitUntil([&] { return !pair.db.channels.empty(); }));
    auto reliableB = pair.db.channels.front();
    EXPECT_EQ(reliableB->label(), "_reliable");
    EXPECT_TRUE(reliableB->isOrdered());
    Inbox reliableInB;
    reliableB->setObserver(reliableInB.observer());
    ASSERT_TRUE(waitUntil([&] {
        return reliable->readyState() == DataChannelState::open
            && reliableB->readyState() == DataChannelState::open
            && lossyA->readyState() == DataChannelState::open
            && lossyB->readyState() == DataChannelState::open;
    }));
    EXPECT_FALSE(lossyA->isOrdered());
    EXPECT_EQ(lossyA->maxRetransmits(), 0);
    EXPECT_TRUE(lossyA->isNegotiated());
    EXPECT_EQ(lossyB->channelId(), 7);
    EXPECT_GT(reliable->maxMessageSize(), 0u);

    constexpr int kCount = 20;
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(reliable->sendData({ bytes("a" + std::to_string(i)), true }));
        ASSERT_TRUE(reliableB->sendData({ bytes("b" + std::to_string(i)), true }));
    }
    ASSERT_TRUE(lossyA->sendData({ bytes("lossy-a"), true }));
    ASSERT_TRUE(lossyB->sendData({ bytes("lossy-b"), true }));
    ASSERT_TRUE(reliable->sendData({ bytes("text"), false }));
    ASSERT_TRUE(waitUntil([&] {
        return reliableInB.messages.size() == kCount + 1 && reliableA.messages.size() == kCount
            && lossyInA.messages.size() == 1 && lossyInB.messages.size() == 1;
    }));
    for (int i = 0; i < kCount; ++i) { // reliable + ordered: all, in order
        EXPECT_EQ(reliableInB.messages[i].data, bytes("a" + std::to_string(i)));
        EXPECT_TRUE(reliableInB.messages[i].isBinary);
        EXPECT_EQ(reliableA.messages[i].data, bytes("b" + std::to_string(i)));
    }
    EXPECT_FALSE(reliableInB.messages.back().isBinary);
    EXPECT_EQ(lossyInB.messages[0].data, bytes("lossy-a"));
    EXPECT_EQ(lossyInA.messages[0].data, bytes("lossy-b"));

    // An oversized message is refused instead of being cut or crashing the association.
    std::vector<uint8_t> huge(size_t(reliable->maxMessageSize()) + 1, 0x55);
    EXPECT_FALSE(reliable->sendData({ huge, true }));

    // Closing one side is seen by the other.
    pair.a->close();
    EXPECT_EQ(pair.a->connectionState(), PeerConnectionState::closed);
    // The state is read from the stack at once; its notification comes through the event loop.
    ASSERT_TRUE(waitUntil(
        [&] { return reliableB->readyState() == DataChannelState::closed && !reliableInB.states.empty(); },
        15000));
    EXPECT_GE(int(reliableInB.states.back()), int(DataChannelState::closing));
    EXPECT_FALSE(reliableB->sendData({ bytes("late"), true }));
}

// The media stack builds an offer from the last one but leaves the data section out once its last
// data channel has closed, then aborts on the media section after it: the far end closing every
// channel it knows, a renegotiation still works and keeps the data section where it was.
TEST(DataChannel, AnOfferAfterTheFarEndClosedEveryChannelKeepsItsDataSection)
{
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto reliable = pair.a->createDataChannel("_reliable", DataChannelInit {});
    ASSERT_TRUE(pair.negotiate()); // the data section first
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(waitUntil([&] { return !pair.db.channels.empty(); }));
    ASSERT_TRUE(waitUntil([&] { return reliable->readyState() == DataChannelState::open; }));
    RtpTransceiverInit sending;
    sending.direction = RtpTransceiverDirection::sendOnly;
    pair.a->addTransceiver(MediaKind::video, sending);
    ASSERT_TRUE(pair.negotiate()); // the video section after it

    pair.db.channels.front()->close(); // the far end's one channel
    ASSERT_TRUE(waitUntil([&] { return reliable->readyState() == DataChannelState::closed; }, 15000));
    ASSERT_TRUE(pair.negotiate());
    const auto sections = detail::parseMediaSections(pair.a->localDescription()->sdp());
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].kind, "application");
    EXPECT_EQ(sections[1].kind, "video");
    DataChannelInit taken; // the id the connection keeps for itself
    taken.negotiated = true;
    taken.channelId = 1023;
    EXPECT_THROW(pair.a->createDataChannel("mine", taken), WebRtcError);
    // A fresh connection refuses it too, before it opens anything.
    PeerPair fresh(factory);
    EXPECT_THROW(fresh.a->createDataChannel("mine", taken), WebRtcError);
    taken.channelId = 1022;
    EXPECT_NO_THROW(fresh.a->createDataChannel("mine", taken));
}

TEST(DataChannel, BufferedAmountLowIsReported)
{
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto dc = pair.a->createDataChannel("bulk", {});
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(waitUntil([&] { return dc->readyState() == DataChannelState::open; }));
    dc->setBufferedAmountLowThreshold(1024);
    EXPECT_EQ(dc->bufferedAmountLowThreshold(), 1024u);
    std::vector<uint64_t> lows;
    dc->setObserver({ nullptr, nullptr, [&](uint64_t amount) { lows.push_back(amount); } });
    const std::vector<uint8_t> chunk(60000, 1);
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(dc->sendData({ chunk, true }));
    ASSERT_TRUE(waitUntil([&] { return dc->bufferedAmount() == 0; }));
    EXPECT_GE(dc->bufferedAmount(), 0u);
    ASSERT_TRUE(waitUntil([&] { return !lows.empty(); }));
}

// The peer falls silent (gone without a word, or frozen) while a transfer still fills the
// association's send buffer: nothing acknowledges it any more, and the encoder's push waits for
// room. Taking our side down must not wait for that push (it used to hold the main thread until
// the association gave up, minutes later).
TEST(DataChannel, ClosingAfterThePeerVanishedMidTransferReturnsAtOnce)
{
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto dc = pair.a->createDataChannel("bulk", {});
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(waitUntil([&] { return dc->readyState() == DataChannelState::open; }));
    LinkImpairment silent;
    silent.lossFraction = 1.0;
    pair.b->setLinkImpairment(silent);
    const std::vector<uint8_t> chunk(60000, 7);
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(dc->sendData({ chunk, true }));
    // Until what is buffered stops falling: the encoder then waits for room that never comes.
    uint64_t last = dc->bufferedAmount();
    waitUntil(
        [&] {
            QTest::qWait(300);
            const uint64_t now = dc->bufferedAmount();
            return std::exchange(last, now) == now;
        },
        10000);
    ASSERT_GT(dc->bufferedAmount(), 0u) << "the transfer ended before the peer fell silent";
    QElapsedTimer timer;
    timer.start();
    pair.a->close();
    QTest::qWait(500); // the teardown runs after the channels' close grace
    EXPECT_LT(timer.elapsed(), 10000);
}

// While set, every SCTP decoder source pad hands each message on a millisecond late: the pad's
// task falls behind what the association takes in, as it does on a loaded machine.
std::atomic<bool> slowDecoderPads { false };
// The SCTP encoders made meanwhile (each connection has one).
std::mutex encodersMutex;
std::set<GstElement*> encoders;

GstPadProbeReturn lateByAMillisecond(GstPad*, GstPadProbeInfo*, gpointer)
{
    if (slowDecoderPads)
        g_usleep(1000);
    return GST_PAD_PROBE_OK;
}

gboolean watchNewSctpPads(GSignalInvocationHint*, guint count, const GValue* values, gpointer)
{
    if (count < 2)
        return TRUE;
    auto* element = GST_ELEMENT(g_value_get_object(&values[0]));
    auto* pad = GST_PAD(g_value_get_object(&values[1]));
    if (detail::isMadeBy(element, "sctpdec") && GST_PAD_IS_SRC(pad))
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, lateByAMillisecond, nullptr, nullptr);
    if (detail::isMadeBy(element, "sctpenc")) {
        std::lock_guard lock(encodersMutex);
        if (encoders.insert(element).second)
            gst_object_ref(element);
    }
    return TRUE;
}

// The most bytes any watched encoder has handed to its association on `stream`.
uint64_t encodedOn(int stream)
{
    std::lock_guard lock(encodersMutex);
    guint64 most = 0;
    for (GstElement* encoder : encoders) {
        guint64 sent = 0;
        g_signal_emit_by_name(encoder, "bytes-sent", guint(stream), &sent);
        most = std::max(most, sent);
    }
    return most;
}

// A sender closes its channel right after its association took its last message: the peer's
// association has taken every message, but the decoder's task has handed on only some when the
// stream's reset comes, and the decoder flushes the rest at the reset unless they are handed on
// first.
TEST(DataChannel, EveryMessageSentBeforeTheSenderClosedArrives)
{
    initialize();
    struct Hook {
        guint signal = g_signal_lookup("pad-added", GST_TYPE_ELEMENT);
        gulong id = g_signal_add_emission_hook(signal, 0, watchNewSctpPads, nullptr, nullptr);
        ~Hook()
        {
            slowDecoderPads = false;
            g_signal_remove_emission_hook(signal, id);
            std::lock_guard lock(encodersMutex);
            for (GstElement* encoder : encoders)
                gst_object_unref(encoder);
            encoders.clear();
        }
    } hook;
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto sender = pair.a->createDataChannel("_reliable", {});
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(waitUntil([&] { return !pair.db.channels.empty(); }));
    auto receiver = pair.db.channels.front();
    Inbox inbox;
    receiver->setObserver(inbox.observer());
    ASSERT_TRUE(waitUntil([&] {
        return sender->readyState() == DataChannelState::open
            && receiver->readyState() == DataChannelState::open;
    }));

    slowDecoderPads = true;
    constexpr int kCount = 300;
    for (int i = 0; i < kCount; ++i) {
        std::vector<uint8_t> message(4096, uint8_t(i));
        message[0] = uint8_t(i >> 8);
        ASSERT_TRUE(sender->sendData({ message, true }));
    }
    // The channel's own count drops a message before the encoder has given it to the association,
    // and a close then would reset the stream ahead of it.
    ASSERT_TRUE(waitUntil([&] { return encodedOn(sender->channelId()) >= uint64_t(kCount) * 4096; }));
    sender->close();
    ASSERT_TRUE(waitUntil([&] { return receiver->readyState() == DataChannelState::closed; }));
    // The messages handed on before the close may come through the event loop after it.
    EXPECT_TRUE(waitUntil([&] { return inbox.messages.size() == size_t(kCount); }, 10000))
        << inbox.messages.size() << " of " << kCount << " messages arrived";
    for (size_t i = 0; i < inbox.messages.size(); ++i) {
        ASSERT_EQ(inbox.messages[i].data.size(), 4096u);
        EXPECT_EQ(inbox.messages[i].data[0], uint8_t(i >> 8));
        EXPECT_EQ(inbox.messages[i].data[1], uint8_t(i)) << "message " << i << " out of order";
    }
}

TEST(SctpAssociationIds, HandsOutFreeNumbersInTurnAndSkipsHeldOnes)
{
    detail::SctpAssociationIds ids;
    EXPECT_EQ(ids.acquire(), 0u);
    EXPECT_EQ(ids.acquire(), 1u);
    ids.release(0);
    EXPECT_EQ(ids.acquire(), 2u); // released numbers wait their turn
    for (uint32_t i = 3; i < detail::SctpAssociationIds::kCount; ++i)
        ASSERT_EQ(ids.acquire(), i);
    EXPECT_EQ(ids.acquire(), 0u); // wrapped round to the one given back
    EXPECT_EQ(ids.acquire(), std::nullopt);
    ids.release(7);
    EXPECT_EQ(ids.acquire(), 7u);
}

// Each connection's SCTP encoder and decoder share one number, and no two connections share one.
TEST(SctpAssociationIds, EveryConnectionsTransportGetsItsOwnNumber)
{
    initialize();
    auto sctpPair = [](GstElement* webrtc) {
        GstElement* enc = gst_element_factory_make("sctpenc", nullptr);
        GstElement* dec = gst_element_factory_make("sctpdec", nullptr);
        EXPECT_TRUE(enc && dec);
        gst_bin_add_many(GST_BIN(webrtc), enc, dec, nullptr);
        guint encId = 0, decId = 0;
        g_object_get(enc, "sctp-association-id", &encId, nullptr);
        g_object_get(dec, "sctp-association-id", &decId, nullptr);
        EXPECT_EQ(encId, decId);
        return encId;
    };
    std::set<guint> seen;
    std::vector<GstElement*> connections;
    for (int i = 0; i < 4; ++i) {
        GstElement* webrtc = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("webrtcbin", nullptr)));
        ASSERT_TRUE(webrtc);
        detail::keepSctpAssociationUnique(webrtc);
        EXPECT_TRUE(seen.insert(sctpPair(webrtc)).second);
        connections.push_back(webrtc);
    }
    for (GstElement* c : connections)
        gst_object_unref(c);
}

// What reaches a decoder source pad's own event function (the decoder restarts its task there).
std::atomic<int> eventsSeen { 0 };

gboolean countEvent(GstPad*, GstObject*, GstEvent* event)
{
    ++eventsSeen;
    gst_event_unref(event);
    return TRUE;
}

TEST(SctpDecoderPads, ATaskStoppedStaysStoppedWhileALiveOneStillHearsFromDownstream)
{
    initialize();
    GstPad* pad = GST_PAD(gst_object_ref_sink(gst_pad_new("src_1", GST_PAD_SRC)));
    gst_pad_set_event_function(pad, countEvent);
    ASSERT_TRUE(gst_pad_set_active(pad, TRUE));
    detail::guardDecoderSourcePad(pad);
    const auto send = [&](GstEvent* event) {
        eventsSeen = 0;
        gst_pad_send_event(pad, event);
        return eventsSeen.load();
    };

    // No task (stopped, or not started yet): the events that would restart it are dropped;
    // any other event passes.
    EXPECT_EQ(send(gst_event_new_reconfigure()), 0);
    EXPECT_EQ(send(gst_event_new_flush_stop(TRUE)), 0);
    EXPECT_EQ(send(gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, gst_structure_new_empty("probe"))), 1);

    // A task that paused itself (a push failed) is started again by them, as the decoder means.
    ASSERT_TRUE(gst_pad_start_task(
        pad, [](gpointer p) { gst_pad_pause_task(GST_PAD(p)); }, pad, nullptr));
    ASSERT_TRUE(waitUntil([&] { return gst_pad_get_task_state(pad) == GST_TASK_PAUSED; }, 5000));
    EXPECT_EQ(send(gst_event_new_reconfigure()), 1);
    EXPECT_EQ(send(gst_event_new_flush_stop(TRUE)), 1);

    ASSERT_TRUE(gst_pad_stop_task(pad));
    EXPECT_EQ(send(gst_event_new_reconfigure()), 0);
    // A flush the decoder passes down its pad is not the guard's to stop.
    GstPad* below = GST_PAD(gst_object_ref_sink(gst_pad_new("sink", GST_PAD_SINK)));
    gst_pad_set_event_function(below, countEvent);
    ASSERT_TRUE(gst_pad_set_active(below, TRUE));
    ASSERT_EQ(gst_pad_link(pad, below), GST_PAD_LINK_OK);
    eventsSeen = 0;
    EXPECT_TRUE(gst_pad_push_event(pad, gst_event_new_flush_stop(TRUE)));
    EXPECT_EQ(eventsSeen.load(), 1);
    gst_pad_unlink(pad, below);
    gst_pad_set_active(below, FALSE);
    gst_object_unref(below);
    gst_pad_set_active(pad, FALSE);
    gst_object_unref(pad);
}

TEST(PeerConnection, BadInputIsAClearError)
{
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    std::vector<WebRtcError> errors;
    auto keep = [&](std::optional<WebRtcError> e) {
        if (e)
            errors.push_back(*e);
    };
    // A candidate before any remote description, and nonsense SDP of every type.
    pair.a->addIceCandidate(IceCandidate("candidate:1 1 UDP 1 127.0.0.1 5000 typ host", 0, "0"), keep);
    pair.a->setRemoteDescription(SessionDescription(SdpType::offer, "garbage"), keep);
    pair.a->setRemoteDescription(SessionDescription(SdpType::answer, "v=0\r\n"), keep);
    pair.a->setLocalDescription(SessionDescription(SdpType::offer, ""), keep);
    ASSERT_TRUE(waitUntil([&] { return errors.size() == 4; }));
    EXPECT_EQ(errors[0].kind(), WebRtcError::Kind::invalidState);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(errors[i].kind(), WebRtcError::Kind::invalidArgument);
        EXPECT_NE(std::string(errors[i].what()).find("invalid session description"), std::string::npos);
    }
    // A structurally valid answer while no offer is pending is refused by the stack, not a crash.
    errors.clear();
    pair.a->setRemoteDescription(SessionDescription(SdpType::answer,
                                     "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                                     "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n"),
        keep);
    ASSERT_TRUE(waitUntil([&] { return errors.size() == 1; }));
    EXPECT_EQ(errors[0].kind(), WebRtcError::Kind::operationFailed);

    // After negotiation: a malformed candidate and one for a missing media line.
    pair.a->createDataChannel("x", {});
    ASSERT_TRUE(pair.negotiate());
    errors.clear();
    pair.b->addIceCandidate(IceCandidate("candidate:garbage", 0, "0"), keep);
    pair.b->addIceCandidate(IceCandidate("candidate:1 1 UDP 1 127.0.0.1 5000 typ host", 9, "9"), keep);
    ASSERT_TRUE(waitUntil([&] { return errors.size() == 2; }));
    EXPECT_EQ(errors[0].kind(), WebRtcError::Kind::invalidArgument);
    EXPECT_EQ(errors[1].kind(), WebRtcError::Kind::invalidArgument);
    EXPECT_TRUE(pair.waitConnected()); // the bad input did not disturb the connection

    pair.b->close();
    EXPECT_THROW(pair.b->createDataChannel("late", {}), WebRtcError);
    std::optional<WebRtcError> closedError;
    pair.b->createOffer(
        {}, [&](std::optional<SessionDescription>, std::optional<WebRtcError> e) { closedError = e; });
    ASSERT_TRUE(waitUntil([&] { return closedError.has_value(); }));
    EXPECT_EQ(closedError->kind(), WebRtcError::Kind::invalidState);
}

TEST(PeerConnection, GathersOnlyLoopbackCandidatesAndReportsStates)
{
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    std::vector<IceCandidate> seen;
    struct Tap : RecordingDelegate {
        std::vector<IceCandidate>* seen;
        std::vector<SignalingState> signaling;
        void didGenerateIceCandidate(const IceCandidate& c) override
        {
            seen->push_back(c);
            RecordingDelegate::didGenerateIceCandidate(c);
        }
        void didChangeSignalingState(SignalingState s) override { signaling.push_back(s); }
    } tap;
    tap.seen = &seen;
    tap.peer = pair.b.get();
    pair.a->setDelegate(&tap);
    pair.a->createDataChannel("x", {});
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());
    tap.flush();
    ASSERT_FALSE(seen.empty());
    for (const auto& c : seen) {
        if (c.sdp().empty())
            continue;
        EXPECT_NE(c.sdp().find(" 127.0.0.1 "), std::string::npos) << c.sdp();
        ASSERT_TRUE(c.sdpMid());
        EXPECT_NE(pair.a->localDescription()->sdp().find("a=mid:" + *c.sdpMid()), std::string::npos);
    }
    ASSERT_GE(tap.signaling.size(), 2u);
    EXPECT_EQ(tap.signaling.front(), SignalingState::haveLocalOffer);
    EXPECT_EQ(tap.signaling.back(), SignalingState::stable);
    EXPECT_EQ(pair.db.states.back(), PeerConnectionState::connected);
    EXPECT_EQ(pair.a->iceGatheringState(), IceGatheringState::complete);
}

std::string iceUfrag(const SessionDescription& d)
{
    const auto at = d.sdp().find("a=ice-ufrag:");
    return at == std::string::npos ? std::string()
                                   : d.sdp().substr(at + 12, d.sdp().find('\r', at) - at - 12);
}

// The media stack cannot make new ICE credentials: an ICE-restart offer (asked for by restartIce()
// or by the constraint) renegotiates over the running ICE session, which keeps carrying data.
TEST(PeerConnection, IceRestartOfferKeepsTheConnectionFlowing)
{
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto channelA = pair.a->createDataChannel("_reliable", {});
    Inbox inA;
    channelA->setObserver(inA.observer());
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(waitUntil([&] { return !pair.db.channels.empty(); }));
    auto channelB = pair.db.channels.front();
    Inbox inB;
    channelB->setObserver(inB.observer());
    ASSERT_TRUE(waitUntil([&] { return channelA->readyState() == DataChannelState::open; }));
    const std::string ufragBefore = iceUfrag(*pair.a->localDescription());
    ASSERT_FALSE(ufragBefore.empty());

    const int requests = pair.da.negotiationRequests;
    pair.a->restartIce();
    ASSERT_TRUE(waitUntil([&] { return pair.da.negotiationRequests > requests; }));
    ASSERT_TRUE(pair.negotiate());
    // The constraint form, as a resuming client sends it.
    std::optional<SessionDescription> offer;
    MediaConstraints restart;
    restart.mandatory[kMediaConstraintsIceRestart] = kMediaConstraintsValueTrue;
    pair.a->createOffer(restart, [&](std::optional<SessionDescription> d, std::optional<WebRtcError> e) {
        EXPECT_FALSE(e);
        offer = d;
    });
    ASSERT_TRUE(waitUntil([&] { return offer.has_value(); }));
    EXPECT_EQ(iceUfrag(*offer), ufragBefore);
    ASSERT_TRUE(pair.negotiate());

    EXPECT_EQ(pair.a->connectionState(), PeerConnectionState::connected);
    ASSERT_TRUE(channelA->sendData({ bytes("after-a"), true }));
    ASSERT_TRUE(channelB->sendData({ bytes("after-b"), true }));
    ASSERT_TRUE(waitUntil([&] { return !inA.messages.empty() && !inB.messages.empty(); }));
    EXPECT_EQ(inB.messages.back().data, bytes("after-a"));
    EXPECT_EQ(inA.messages.back().data, bytes("after-b"));
    channelA->setObserver({});
    channelB->setObserver({});
}

} // namespace
} // namespace kovra::webrtc::test
