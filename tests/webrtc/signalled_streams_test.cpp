// Which streams a remote description announces, and what the check lets through. (A stream that
// reaches a viewer before the answer announcing it: the stand-in server's codec-swap cases and its
// report before the answer.)
#include "peer_pair.h"
#include "webrtc/internal/gst_glue.h"
#include "webrtc/internal/signalled_streams.h"
#include "webrtc/runtime.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace kovra::webrtc::test {
namespace {

using detail::SignalledStreams;

TEST(SignalledStreams, ADescriptionAnnouncesTheStreamsOfItsSendingSections)
{
    const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    const std::string sending
        = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=sendonly\r\na=ssrc:11 cname:x\r\n"
          "a=ssrc:12 cname:x\r\n";
    const std::string receiving
        = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=recvonly\r\na=ssrc:21 cname:x\r\n";
    const std::string silent = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:2\r\na=sendonly\r\n";
    const std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:3\r\n";
    struct Case {
        const char* name;
        std::string sdp;
        bool checked;
        std::set<uint32_t> ssrcs;
        std::string unnamed;
    };
    const Case cases[] = {
        { "sending sections' streams", head + sending + receiving + data, true, { 11, 12 }, "" },
        { "nothing sent: every stream is held out", head + receiving + data, true, {}, "" },
        { "a sending section without streams: nothing is checked", head + sending + silent, false, {}, "2" },
    };
    for (const auto& c : cases) {
        const auto announced = SignalledStreams::announcedBy(c.sdp);
        EXPECT_EQ(announced.checked, c.checked) << c.name;
        EXPECT_EQ(announced.ssrcs, c.ssrcs) << c.name;
        EXPECT_EQ(announced.unnamedSection, c.unnamed) << c.name;
    }
    SignalledStreams streams;
    EXPECT_TRUE(streams.passes(99)) << "before any description";
    EXPECT_TRUE(streams.reportPasses(99, true)) << "before any description";
    streams.setRemoteDescription(head + sending);
    EXPECT_TRUE(streams.passes(11));
    EXPECT_TRUE(streams.reportPasses(77, false))
        << "a stream that sent nothing here reports (key-frame requests)";
    EXPECT_FALSE(streams.passes(99));
    EXPECT_FALSE(streams.reportPasses(99, false)) << "a held stream's reports are held with it";
    EXPECT_EQ(streams.dropped(), 2u);
    streams.setRemoteDescription(head + sending + "a=ssrc:99 cname:x\r\n");
    EXPECT_TRUE(streams.passes(99));
    EXPECT_TRUE(streams.reportPasses(99, false));
    EXPECT_TRUE(streams.reportPasses(99, true));

    // A section that names no streams lets every stream through, and says so: for the description
    // and once for each stream.
    LogLines log;
    streams.setRemoteDescription(head + sending + silent);
    EXPECT_EQ(log.count("section 2 of the remote description sends without naming its streams"), 1);
    for (int packet = 0; packet < 3; ++packet) {
        EXPECT_TRUE(streams.passes(55));
        EXPECT_TRUE(streams.passes(11));
    }
    EXPECT_EQ(log.count("stream 55 reaches the RTP session unchecked: section 2"), 1);
    EXPECT_EQ(log.count("stream 11 reaches the RTP session unchecked"), 1);
    EXPECT_EQ(streams.dropped(), 2u);
}

// A sender report heard before any packet of its stream makes the RTP session count the stream a
// sender silent since the session began, and time it out at once: webrtcbin then forgets the
// stream's section, and its first packets (held in the jitter buffer meanwhile) find none. Sender
// reports wait for the stream's first packet; other reports do not.
TEST(SignalledStreams, ASendersReportsWaitForItsFirstPacket)
{
    const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:1\r\na=sendonly\r\n";
    const std::string first = head + video + "a=ssrc:11 cname:x\r\na=ssrc:12 cname:x\r\n";
    // The swap: 11 taken down, 21 (with its resends on 22) announced in its place.
    const std::string swapped = head + video + "a=ssrc:21 cname:x\r\na=ssrc:22 cname:x\r\n";
    struct Step {
        const char* name;
        const std::string* description; // applied before the packet when set
        uint32_t ssrc;
        bool report;
        bool fromSender;
        bool passes;
    };
    const Step steps[] = {
        { "an announced stream's sender report before its first packet", &first, 11, true, true, false },
        { "its receiver report (reception blocks, feedback) before it", nullptr, 11, true, false, true },
        { "its first packet", nullptr, 11, false, false, true },
        { "its sender report once a packet passed", nullptr, 11, true, true, true },
        { "a resend stream's sender report before its first resend", nullptr, 12, true, true, false },
        { "the first resend", nullptr, 12, false, false, true },
        { "the resend stream's sender report after it", nullptr, 12, true, true, true },
        { "a stream not announced yet: its packet", nullptr, 21, false, false, false },
        { "its sender report", nullptr, 21, true, true, false },
        { "its sender report once announced, still before a packet", &swapped, 21, true, true, false },
        { "its packet", nullptr, 21, false, false, true },
        { "its sender report", nullptr, 21, true, true, true },
        { "a stream no longer announced: its sender report", nullptr, 11, true, true, false },
        { "announced again: it has to pass a packet again", &first, 11, true, true, false },
        { "a sender report from a stream that never sent here", nullptr, 77, true, true, false },
        { "a receiver report from it", nullptr, 77, true, false, true },
    };
    SignalledStreams streams;
    uint64_t held = 0;
    for (const auto& step : steps) {
        if (step.description)
            streams.setRemoteDescription(*step.description);
        const bool passed
            = step.report ? streams.reportPasses(step.ssrc, step.fromSender) : streams.passes(step.ssrc);
        EXPECT_EQ(passed, step.passes) << step.name;
        held += passed ? 0 : 1;
        EXPECT_EQ(streams.dropped(), held) << step.name;
    }

    // A description whose sending section names no stream turns the check off, for reports too.
    streams.setRemoteDescription(head + video);
    EXPECT_TRUE(streams.reportPasses(31, true));
}

// A stream a description places anew (a swap's new track, a section taken over) is held, its
// reports too, from the moment the description goes to the media stack until one applied
// announces it: a receiver report of the far end's new stream, heard before, made webrtcbin note
// the stream as one of no section, which the description never corrected, and on one connection
// its first packet went to the data channel's section and took the process down.
TEST(SignalledStreams, AStreamPlacedAnewIsHeldFromTheDescriptionsHandingOn)
{
    const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    const std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n";
    const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=sendonly\r\n";
    const std::string first = head + data + video + "a=mid:1\r\na=ssrc:11 cname:x\r\na=ssrc:12 cname:x\r\n";
    // The swap: 11 and 12 stay, 21 and its resends 22 come in a new section, 31 moves from one
    // section to another.
    const std::string swapped = first + video + "a=mid:2\r\na=ssrc:21 cname:x\r\na=ssrc:22 cname:x\r\n"
        + video + "a=mid:3\r\na=ssrc:31 cname:x\r\n";
    const std::string moved = first + video + "a=mid:2\r\na=ssrc:31 cname:x\r\n";
    EXPECT_EQ(SignalledStreams::placedAnew("", first), (std::vector<uint32_t> { 11, 12 }));
    EXPECT_EQ(SignalledStreams::placedAnew(first, first), std::vector<uint32_t> {});
    EXPECT_EQ(SignalledStreams::placedAnew(first, swapped), (std::vector<uint32_t> { 21, 22, 31 }));
    EXPECT_EQ(SignalledStreams::placedAnew(moved, swapped), (std::vector<uint32_t> { 21, 22, 31 }))
        << "31 in another section";
    EXPECT_EQ(SignalledStreams::placedAnew(swapped, first), std::vector<uint32_t> {}) << "streams taken down";

    SignalledStreams streams;
    EXPECT_TRUE(streams.reportPasses(11, false)) << "before any description, nothing expected";
    streams.expect(SignalledStreams::placedAnew("", first));
    EXPECT_FALSE(streams.reportPasses(11, false)) << "the first description on its way: its stream's report";
    EXPECT_FALSE(streams.passes(11)) << "and its packet";
    EXPECT_TRUE(streams.reportPasses(77, false)) << "a stream the description does not place";
    streams.setRemoteDescription(first);
    EXPECT_TRUE(streams.passes(11));
    EXPECT_TRUE(streams.reportPasses(11, false));
    EXPECT_TRUE(streams.reportPasses(21, false)) << "a report of a stream never held, nothing expected";

    const auto anew = SignalledStreams::placedAnew(first, swapped);
    streams.expect(anew);
    EXPECT_FALSE(streams.reportPasses(21, false))
        << "the swap's description on its way: the new stream's report";
    EXPECT_FALSE(streams.reportPasses(22, true));
    EXPECT_TRUE(streams.passes(11)) << "a stream that stays where it was";
    streams.unexpect(anew);
    EXPECT_TRUE(streams.reportPasses(21, false)) << "the description refused: nothing held for it";
    streams.expect(anew);
    streams.setRemoteDescription(swapped);
    EXPECT_TRUE(streams.passes(21));
    EXPECT_TRUE(streams.reportPasses(21, false));
    EXPECT_TRUE(streams.passes(31));
}

// The streams a description places keep their sections through the RTP session's time-outs and
// goodbyes (handed on or applied); a remote offer's new streams wait for this side's answer, which
// makes their transceivers, and so does the first packet of every stream that has not flowed yet
// (its jitter buffer would make webrtcbin look for the transceivers the offer's sections lack).
TEST(SignalledStreams, PlacedStreamsKeepTheirSectionsAndAnOffersNewStreamsWaitForTheAnswer)
{
    const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=sendonly\r\n";
    const std::string first
        = head + video + "a=mid:0\r\na=ssrc:11 cname:x\r\n" + video + "a=mid:1\r\na=ssrc:12 cname:x\r\n";
    const std::string offered = first + video + "a=mid:2\r\na=ssrc:21 cname:x\r\n";

    LogLines log;
    SignalledStreams streams;
    EXPECT_TRUE(streams.mayForget(11)) << "before any description";
    streams.setRemoteDescription(first);
    EXPECT_FALSE(streams.mayForget(11)) << "a stream the applied description places";
    EXPECT_TRUE(streams.mayForget(77)) << "a stream no description places";
    EXPECT_TRUE(streams.passes(11)) << "11 flows; 12 has sent nothing yet";
    EXPECT_TRUE(streams.reportPasses(77, false)) << "a receiver report of a sender not announced";
    const auto anew = SignalledStreams::placedAnew(first, offered);
    streams.expect(anew, true);
    EXPECT_FALSE(streams.mayForget(21)) << "a stream of the description on its way";
    EXPECT_FALSE(streams.passes(12)) << "the offer on its way: a first packet of a stream placed before";
    EXPECT_TRUE(streams.passes(11)) << "a stream that flows goes on";

    streams.setRemoteDescription(offered, true);
    EXPECT_FALSE(streams.passes(21)) << "the offer applied, its answer not yet";
    EXPECT_FALSE(streams.reportPasses(21, false));
    EXPECT_FALSE(streams.passes(12)) << "nor a first packet of a stream placed before";
    EXPECT_TRUE(streams.passes(11));
    EXPECT_FALSE(streams.reportPasses(78, false)) << "nor the first report of a sender not heard yet";
    EXPECT_FALSE(streams.reportPasses(12, false));
    EXPECT_TRUE(streams.reportPasses(77, false)) << "a sender heard before";
    EXPECT_TRUE(streams.reportPasses(11, false));
    EXPECT_FALSE(streams.mayForget(21));
    EXPECT_EQ(log.count("stream 12 held until the answer to the remote offer is applied"), 1) << "said once";
    streams.answered();
    EXPECT_TRUE(streams.passes(21)) << "the answer applied";
    EXPECT_TRUE(streams.passes(12));
    EXPECT_TRUE(streams.reportPasses(78, false));
    streams.setRemoteDescription(first);
    EXPECT_TRUE(streams.mayForget(21)) << "taken down by the next description";

    // A refused offer holds nothing more; a description that is no offer holds its own new streams.
    SignalledStreams other;
    other.setRemoteDescription(first); // 11 and 12 have sent nothing yet
    const auto placed = SignalledStreams::placedAnew(first, offered);
    other.expect(placed, true);
    EXPECT_FALSE(other.passes(11));
    other.unexpect(placed);
    EXPECT_TRUE(other.passes(11)) << "the offer refused";
    other.expect(placed);
    EXPECT_TRUE(other.passes(12)) << "an answer on its way";
    EXPECT_FALSE(other.passes(21));
}

// What the check reads off a received packet: the header fields SRTP and SRTCP keep in the clear.
TEST(SignalledStreams, APacketIsTheStreamsItsHeaderNames)
{
    using Origin = SignalledStreams::Origin;
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        std::optional<Origin> origin;
    };
    const std::vector<uint8_t> rtp { 0x80, 96, 0, 1, 0, 0, 0, 9, 0x0a, 0x0b, 0x0c, 0x0d, 0xee };
    const Case cases[] = {
        { "RTP: its stream", rtp, Origin { 0x0a0b0c0d, false } },
        { "RTP with the marker set", { 0x80, 0x80 | 98, 0, 1, 0, 0, 0, 9, 0, 0, 0, 5 }, Origin { 5, false } },
        { "sender report: its sender", { 0x81, 200, 0, 12, 0, 0, 1, 2, 0xff, 0xff, 0xff, 0xff },
            Origin { 0x102, true, true } },
        { "receiver report, no blocks", { 0x80, 201, 0, 1, 0, 0, 0, 3 }, Origin { 3, true } },
        { "feedback alone (reduced size)", { 0x81, 206, 0, 2, 0, 0, 0, 4, 0, 0, 0, 5 }, Origin { 4, true } },
        { "DTLS record", { 22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, std::nullopt },
        { "RTP shorter than its header", { 0x80, 96, 0, 1, 0, 0, 0, 9, 0, 0 }, std::nullopt },
        { "shorter than a report", { 0x80, 201, 0, 1 }, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(SignalledStreams::originOf(c.packet.data(), c.packet.size()), c.origin) << c.name;
}

void countWord(GstElement*, guint, guint, gpointer heard)
{
    ++*static_cast<int*>(heard);
}

// Whether the RTP session of `sessionElement` has heard `ssrc` as a remote stream.
bool hearsFromAfar(GstElement* sessionElement, guint ssrc)
{
    GObject* session = nullptr;
    g_object_get(sessionElement, "internal-session", &session, nullptr);
    GObject* source = nullptr;
    if (session)
        g_signal_emit_by_name(session, "get-source-by-ssrc", ssrc, &source);
    const bool remote = source && !SignalledStreams::sendsOwnStream(sessionElement, ssrc);
    if (source)
        g_object_unref(source);
    if (session)
        g_object_unref(session);
    return remote;
}

// In a real pipeline every RTP session of a connection is guarded: a stream its session learns
// from a packet never reaches rtpbin (nor so webrtcbin), nor does its time-out of a stream the
// description places. A session rtpbin did not announce with its new-storage signal is logged.
TEST(SignalledStreams, EveryRtpSessionOfAConnectionIsGuarded)
{
    using namespace kovra::webrtc::test;
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto source = factory.createVideoSource(true);
    pair.a->addTransceiver(
        factory.createVideoTrack(source), { RtpTransceiverDirection::sendOnly, { "p" }, {} });
    pair.a->createDataChannel("chat", {});
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());
    ASSERT_TRUE(pushFramesUntil(
        *source, 320, 240, [&] { return !pair.db.receivers.empty(); }, kStepFrames));
    const auto placed = SignalledStreams::announcedBy(pair.b->remoteDescription()->sdp()).ssrcs;
    ASSERT_FALSE(placed.empty());

    int sessions = 0, receiving = 0;
    GstElement* someRtpBin = nullptr;
    detail::forEachElementWithin(detail::sharedPipeline(), [&](GstElement* element) {
        if (!detail::isMadeBy(element, "rtpsession"))
            return;
        ++sessions;
        GstElement* rtpbin = GST_ELEMENT(gst_object_get_parent(GST_OBJECT(element)));
        ASSERT_TRUE(rtpbin);
        someRtpBin = rtpbin;
        int heard = 0;
        const gulong learnt = g_signal_connect(rtpbin, "on-new-ssrc", G_CALLBACK(countWord), &heard);
        const gulong timedOut = g_signal_connect(rtpbin, "on-timeout", G_CALLBACK(countWord), &heard);
        g_signal_emit_by_name(element, "on-new-ssrc", guint(4242));
        // The receiving side's session: the stream its remote description places keeps its note.
        for (uint32_t ssrc : placed)
            if (hearsFromAfar(element, ssrc)) {
                ++receiving;
                g_signal_emit_by_name(element, "on-timeout", guint(ssrc));
            }
        EXPECT_EQ(heard, 0) << GST_ELEMENT_NAME(element) << " of " << GST_ELEMENT_NAME(rtpbin)
                            << " is not guarded";
        g_signal_handler_disconnect(rtpbin, learnt);
        g_signal_handler_disconnect(rtpbin, timedOut);
        gst_object_unref(rtpbin);
    });
    EXPECT_GE(sessions, 2) << "a session on each side";
    EXPECT_GE(receiving, 1) << "the receiving side's session hears the stream";
    ASSERT_TRUE(someRtpBin);

    LogLines log;
    GstElement* stray = gst_element_factory_make("rtpsession", "stray");
    ASSERT_TRUE(stray);
    gst_bin_add(GST_BIN(someRtpBin), stray);
    EXPECT_EQ(log.count("RTP session stray was made without rtpbin naming it first"), 1);
    gst_bin_remove(GST_BIN(someRtpBin), stray);
    pair.a->close();
    pair.b->close();
}

// webrtcbin's warning when a jitter buffer is made while a noted stream's section has no
// transceiver (any thread).
void countMissingTransceiver(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer count)
{
    if (message && std::strstr(message, "jitter_buffer_set_retransmission"))
        ++*static_cast<std::atomic<int>*>(count);
    g_log_default_handler(domain, level, message, nullptr);
}

// A renegotiation that offers a second track while the first has not sent yet (a viewer's
// connection: the media server offers the other host leg's track as the first leg's picture
// starts): the first stream's first packets, arriving between the offer and the answer, wait for
// the answer, so webrtcbin never makes a jitter buffer while the offer's new section lacks its
// transceiver; the first stream's pictures then come.
TEST(SignalledStreams, AStreamStartingWhileAnOfferWaitsForItsAnswerMakesNoJitterBufferBeforeIt)
{
    std::atomic<int> missing { 0 };
    const guint handler = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, countMissingTransceiver, &missing);
    LogLines log;
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    auto first = factory.createVideoSource(true);
    pair.a->addTransceiver(
        factory.createVideoTrack(first), { RtpTransceiverDirection::sendOnly, { "p" }, {} });
    pair.a->createDataChannel("chat", {});
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());

    const std::string before = pair.b->remoteDescription()->sdp();
    auto second = factory.createVideoSource(true);
    pair.a->addTransceiver(
        factory.createVideoTrack(second), { RtpTransceiverDirection::sendOnly, { "q" }, {} });
    std::optional<SessionDescription> offer;
    bool applied = false;
    pair.a->createOffer(
        {}, [&](std::optional<SessionDescription> o, std::optional<WebRtcError>) { offer = o; });
    ASSERT_TRUE(waitUntil([&] { return offer.has_value(); }));
    pair.a->setLocalDescription(*offer, [&](std::optional<WebRtcError> e) {
        ASSERT_FALSE(e);
        pair.b->setRemoteDescription(*offer, [&](std::optional<WebRtcError> e) { applied = !e; });
    });
    ASSERT_TRUE(waitUntil([&] { return applied; }));
    ASSERT_FALSE(SignalledStreams::placedAnew(before, offer->sdp()).empty())
        << "the new section names its stream";

    // The first stream starts: its packets reach b before b answers.
    ASSERT_TRUE(pushFramesUntil(
        *first, 320, 240,
        [&] { return missing > 0 || log.count("held until the answer to the remote offer is applied") > 0; },
        kStepFrames));
    EXPECT_EQ(missing, 0) << "a jitter buffer was made while the offer's new section had no transceiver";

    std::optional<SessionDescription> answer;
    bool done = false;
    pair.b->createAnswer(
        {}, [&](std::optional<SessionDescription> a, std::optional<WebRtcError>) { answer = a; });
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    pair.b->setLocalDescription(*answer, [&](std::optional<WebRtcError> e) {
        ASSERT_FALSE(e);
        pair.a->setRemoteDescription(*answer, [&](std::optional<WebRtcError> e) { done = !e; });
    });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    pair.da.flush();
    pair.db.flush();

    CountingRenderer renderer;
    std::shared_ptr<VideoTrack> remote;
    EXPECT_TRUE(pushFramesUntil(
        *first, 320, 240,
        [&] {
            if (!remote && !pair.db.receivers.empty()) {
                remote = std::dynamic_pointer_cast<VideoTrack>(pair.db.receivers.front()->track());
                if (remote)
                    remote->addRenderer(&renderer);
            }
            return renderer.frames >= 3;
        },
        kStepFrames))
        << "the first stream's pictures did not come after the answer";
    if (remote)
        remote->removeRenderer(&renderer);
    EXPECT_EQ(missing, 0);
    pair.a->close();
    pair.b->close();
    g_log_remove_handler(nullptr, handler);
}

// Holds the first RTP packet of each stream not seen yet, once armed, on its way from b's
// decryption to its RTP session (past the check), as a streaming thread preempted on a loaded core
// would: until let go, or until a deadline once one is set (a slow way, not a stuck one).
struct SlowWay {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<uint32_t> seen;
    bool armed = false, holding = false, passed = false, letGo = false;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::vector<std::pair<GstPad*, gulong>> probes;

    explicit SlowWay(GstElement* pipeline)
    {
        detail::forEachElementWithin(pipeline, [&](GstElement* element) {
            if (!detail::isMadeBy(element, "dtlssrtpdec"))
                return;
            if (GstPad* pad = gst_element_get_static_pad(element, "rtp_src"))
                probes.emplace_back(
                    pad, gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onPacket, this, nullptr));
        });
    }
    ~SlowWay()
    {
        {
            std::lock_guard lock(mutex);
            letGo = true;
        }
        changed.notify_all();
        for (auto [pad, probe] : probes) {
            gst_pad_remove_probe(pad, probe);
            gst_object_unref(pad);
        }
    }
    static GstPadProbeReturn onPacket(GstPad*, GstPadProbeInfo* info, gpointer data)
    {
        auto& way = *static_cast<SlowWay*>(data);
        GstMapInfo map;
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
            return GST_PAD_PROBE_OK;
        const auto origin = SignalledStreams::originOf(map.data, map.size);
        gst_buffer_unmap(buffer, &map);
        std::unique_lock lock(way.mutex);
        if (!origin || origin->report || !way.seen.insert(origin->ssrc).second || !way.armed)
            return GST_PAD_PROBE_OK;
        way.armed = false;
        way.holding = true;
        way.changed.notify_all();
        way.changed.wait_for(lock, std::chrono::seconds(10), [&] { return way.letGo || way.deadline; });
        if (way.deadline)
            way.changed.wait_until(lock, *way.deadline, [&] { return way.letGo; });
        way.holding = false;
        way.passed = true;
        return GST_PAD_PROBE_OK;
    }
    void arm()
    {
        std::lock_guard lock(mutex);
        armed = true;
        holding = passed = letGo = false;
        deadline.reset();
    }
    void setDeadline(std::chrono::milliseconds in)
    {
        {
            std::lock_guard lock(mutex);
            deadline = std::chrono::steady_clock::now() + in;
        }
        changed.notify_all();
    }
    void release()
    {
        {
            std::lock_guard lock(mutex);
            letGo = true;
        }
        changed.notify_all();
    }
    bool is(bool SlowWay::*flag)
    {
        std::lock_guard lock(mutex);
        return this->*flag;
    }
};

// A stream's first packet that passed the check just before a remote offer that places a stream
// anew, still on its way to the RTP session when the offer comes: the offer goes to webrtcbin only
// once the packet's way has ended, so its jitter buffer is made before webrtcbin notes the offer's
// streams, never after. Round after round, each offer's new stream is the one that starts next.
TEST(SignalledStreams, APacketStillOnItsWayWhenAnOfferArrivesMakesItsJitterBufferBeforeTheOfferIsNoted)
{
    // Below the 1 s the offer waits at most for a packet on its way.
    constexpr auto slowWay = std::chrono::milliseconds(400);
    constexpr int rounds = 8;
    std::atomic<int> missing { 0 };
    const guint handler = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, countMissingTransceiver, &missing);
    std::optional<SlowWay> way; // outlives the connections, whose streaming threads it holds
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    std::vector<std::shared_ptr<VideoSource>> sources { factory.createVideoSource(true) };
    pair.a->addTransceiver(
        factory.createVideoTrack(sources.back()), { RtpTransceiverDirection::sendOnly, { "p0" }, {} });
    pair.a->createDataChannel("chat", {});
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.waitConnected());
    way.emplace(detail::sharedPipeline());
    ASSERT_FALSE(way->probes.empty());

    std::vector<std::unique_ptr<CountingRenderer>> renderers;
    std::vector<std::shared_ptr<VideoTrack>> remotes;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The stream negotiated last starts: its first packet passes the check and is held past it.
        way->arm();
        ASSERT_TRUE(pushFramesUntil(
            *sources.back(), 320, 240, [&] { return way->is(&SlowWay::holding); }, kStepFrames));

        sources.push_back(factory.createVideoSource(true));
        pair.a->addTransceiver(factory.createVideoTrack(sources.back()),
            { RtpTransceiverDirection::sendOnly, { "p" + std::to_string(round + 1) }, {} });
        std::optional<SessionDescription> offer;
        pair.a->createOffer(
            {}, [&](std::optional<SessionDescription> o, std::optional<WebRtcError>) { offer = o; });
        ASSERT_TRUE(waitUntil([&] { return offer.has_value(); }));
        bool handed = false, applied = false;
        pair.a->setLocalDescription(*offer, [&](std::optional<WebRtcError> e) {
            ASSERT_FALSE(e);
            way->setDeadline(slowWay);
            pair.b->setRemoteDescription(*offer, [&](std::optional<WebRtcError> e) {
                applied = !e;
                way->release(); // webrtcbin has noted the offer's streams
            });
            handed = true;
        });
        ASSERT_TRUE(waitUntil([&] { return applied && way->is(&SlowWay::passed); }));
        EXPECT_EQ(missing, 0) << "the held packet's jitter buffer was made after webrtcbin noted the offer";

        std::optional<SessionDescription> answer;
        bool done = false;
        pair.b->createAnswer(
            {}, [&](std::optional<SessionDescription> a, std::optional<WebRtcError>) { answer = a; });
        ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
        pair.b->setLocalDescription(*answer, [&](std::optional<WebRtcError> e) {
            ASSERT_FALSE(e);
            pair.a->setRemoteDescription(*answer, [&](std::optional<WebRtcError> e) { done = !e; });
        });
        ASSERT_TRUE(waitUntil([&] { return done; }));
        ASSERT_TRUE(handed);

        // The held stream is not lost: its pictures come.
        renderers.push_back(std::make_unique<CountingRenderer>());
        EXPECT_TRUE(pushFramesUntil(
            *sources[sources.size() - 2], 320, 240,
            [&] {
                if (remotes.size() == size_t(round) && pair.db.receivers.size() > size_t(round)) {
                    auto remote = std::dynamic_pointer_cast<VideoTrack>(pair.db.receivers[round]->track());
                    if (!remote)
                        return false;
                    remote->addRenderer(renderers.back().get());
                    remotes.push_back(remote);
                }
                return renderers.back()->frames >= 3;
            },
            kStepFrames))
            << "the held stream's pictures did not come";
    }
    for (size_t i = 0; i < remotes.size(); ++i)
        remotes[i]->removeRenderer(renderers[i].get());
    pair.a->close();
    pair.b->close();
    g_log_remove_handler(nullptr, handler);
}

} // namespace
} // namespace kovra::webrtc::test
