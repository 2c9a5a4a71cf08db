#include "webrtc/internal/signalled_streams.h"

#include "platform/thread_handover.h"
#include "webrtc/internal/gst_glue.h"
#include "webrtc/internal/sdp_sections.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace kovra::webrtc::detail {

namespace {

constexpr const char* kCheckedKey = "kovra-signalled-streams";

// True for a packet of a stream the description does not announce.
bool unannounced(SignalledStreams& streams, GstBuffer* buffer)
{
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return false;
    const auto origin = SignalledStreams::originOf(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
    if (!origin)
        return false;
    return origin->report ? !streams.reportPasses(origin->ssrc, origin->fromSender)
                          : !streams.passes(origin->ssrc);
}

GstPadProbeReturn onReceived(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    platform::HandoverScope handover;
    auto& streams = **static_cast<std::shared_ptr<SignalledStreams>*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
        return unannounced(streams, GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        std::vector<guint> held; // each packet asked once, so each drop is counted once
        for (guint i = 0; i < gst_buffer_list_length(list); ++i)
            if (unannounced(streams, gst_buffer_list_get(list, i)))
                held.push_back(i);
        if (held.empty())
            return GST_PAD_PROBE_OK;
        list = gst_buffer_list_make_writable(list);
        for (auto i = held.rbegin(); i != held.rend(); ++i)
            gst_buffer_list_remove(list, *i, 1);
        GST_PAD_PROBE_INFO_DATA(info) = list;
        return gst_buffer_list_length(list) > 0 ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

// Everything a transport receives goes from its receive bin's queue into the decryption (SRTP and
// SRTCP keep the headers read here in the clear) and on to the RTP session, on one thread. The
// check is on the decryption's sink pad: a sink pad's stream lock is held from its probes until
// the packet's way downstream has ended (decryption, the RTP session, a jitter buffer it makes),
// which lets waitOutPacketsPastTheCheck see the end of a packet that passed.
void check(GstElement* element, const std::shared_ptr<SignalledStreams>& streams)
{
    if (!isMadeBy(element, "dtlssrtpdec") || !inTransportReceiveBin(element)
        || g_object_get_data(G_OBJECT(element), kCheckedKey))
        return;
    g_object_set_data(G_OBJECT(element), kCheckedKey, GINT_TO_POINTER(1));
    GstPad* pad = gst_element_get_static_pad(element, "sink");
    if (!pad)
        return;
    auto* held = new std::shared_ptr<SignalledStreams>(streams);
    platform::handoverSent(); // once the probe's data is made: the streaming thread picks it up
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        onReceived, held, [](gpointer data) {
            platform::handoverReceived();
            delete static_cast<std::shared_ptr<SignalledStreams>*>(data);
        });
    gst_object_unref(pad);
}

// rtpbin names the session it is about to make in its new-storage signal, on the thread that then
// adds the session element (both under rtpbin's lock).
thread_local int sessionBeingMade = -1;

void onNewStorage(GstElement*, GstElement*, guint session, gpointer)
{
    sessionBeingMade = int(session);
}

// What an RTP session says of a stream, on its way to rtpbin and webrtcbin.
struct SessionWord {
    std::shared_ptr<SignalledStreams> streams;
    const char* signal;
    guint session;
    bool learnt; // the session learnt a stream: never noted
    bool senderQuiet; // a sender went quiet (the source stays in the session)
};
using SessionWordRef = SignalData<std::shared_ptr<const SessionWord>>;

void onSessionWord(GstElement* sessionElement, guint ssrc, gpointer data)
{
    const platform::HandoverScope handover;
    const SessionWord& word = **static_cast<SessionWordRef*>(data);
    if (word.learnt || !word.streams->mayForget(ssrc))
        return;
    // A stream this side sends and paused (a still screen sends nothing for seconds) keeps its
    // note: the session keeps the source and never announces it again when it resumes, so
    // webrtcbin would report it no more and tie no report of it to its section.
    if (word.senderQuiet && SignalledStreams::sendsOwnStream(sessionElement, ssrc))
        return;
    GstObject* rtpbin = gst_object_get_parent(GST_OBJECT(sessionElement));
    if (!rtpbin)
        return;
    g_signal_emit_by_name(rtpbin, word.signal, word.session, ssrc);
    gst_object_unref(rtpbin);
}

// The session element's words go to rtpbin (and so to webrtcbin) only through onSessionWord:
// rtpbin's own relays, its only handlers there, are blocked.
void guardSession(GstElement* element, const std::shared_ptr<SignalledStreams>& streams)
{
    if (!isMadeBy(element, "rtpsession"))
        return;
    if (sessionBeingMade < 0) {
        log(LogSeverity::warning,
            std::string("RTP session ") + GST_ELEMENT_NAME(element)
                + " was made without rtpbin naming it first: what it says of streams reaches webrtcbin "
                  "unguarded, and webrtcbin may note a stream of no section");
        return;
    }
    const guint session = guint(std::exchange(sessionBeingMade, -1));
    for (const char* signal :
        { "on-new-ssrc", "on-timeout", "on-sender-timeout", "on-bye-ssrc", "on-bye-timeout" }) {
        const guint id = g_signal_lookup(signal, G_OBJECT_TYPE(element));
        if (!id)
            continue;
        // Matched by the signal alone (the block-matched call needs a handler's function or data).
        for (int handlers = 0; handlers < 8; ++handlers) {
            const gulong handler = g_signal_handler_find(element,
                GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED), id, 0, nullptr, nullptr,
                nullptr);
            if (!handler)
                break;
            g_signal_handler_block(element, handler);
        }
        const SessionWordRef word(std::make_shared<const SessionWord>(SessionWord { streams, signal, session,
            std::strcmp(signal, "on-new-ssrc") == 0, std::strcmp(signal, "on-sender-timeout") == 0 }));
        connectWithData(element, signal, G_CALLBACK(&onSessionWord), word);
    }
}

void watchRtpBin(GstElement* element)
{
    if (isMadeBy(element, "rtpbin"))
        g_signal_connect(element, "new-storage", G_CALLBACK(&onNewStorage), nullptr);
}

void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data)
{
    const auto& streams = *static_cast<std::shared_ptr<SignalledStreams>*>(data);
    check(element, streams);
    guardSession(element, streams);
    watchRtpBin(element);
}

} // namespace

SignalledStreams::Announced SignalledStreams::announcedBy(const std::string& sdp)
{
    Announced out;
    out.checked = true;
    for (const auto& section : parseMediaSections(sdp)) {
        if (!section.sends())
            continue;
        if (section.ssrcs.empty()) {
            Announced unchecked;
            unchecked.unnamedSection
                = section.mid.empty() ? "#" + std::to_string(section.index) : section.mid;
            return unchecked;
        }
        out.ssrcs.insert(section.ssrcs.begin(), section.ssrcs.end());
    }
    return out;
}

std::optional<SignalledStreams::Origin> SignalledStreams::originOf(const uint8_t* data, size_t size)
{
    // RTP and RTCP share the transport: RTCP's packet types 192-223 sit where RTP's marker bit and
    // payload types 64-95 would (RFC 5761), which no section uses. DTLS does not begin with
    // version 2. A compound report begins with its sender's own (a sender or a receiver report).
    if (size < 8 || (data[0] >> 6) != 2)
        return std::nullopt;
    const auto word = [&](size_t at) {
        return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8
            | data[at + 3];
    };
    constexpr uint8_t kSenderReport = 200;
    if (data[1] >= 192 && data[1] <= 223)
        return Origin { word(4), true, data[1] == kSenderReport };
    if (size < 12)
        return std::nullopt;
    return Origin { word(8), false };
}

std::vector<uint32_t> SignalledStreams::placedAnew(const std::string& previous, const std::string& next)
{
    std::map<uint32_t, int> before;
    for (const auto& section : parseMediaSections(previous))
        if (section.sends())
            for (uint32_t ssrc : section.ssrcs)
                before[ssrc] = section.index;
    std::vector<uint32_t> anew;
    for (const auto& section : parseMediaSections(next)) {
        if (!section.sends())
            continue;
        for (uint32_t ssrc : section.ssrcs) {
            const auto it = before.find(ssrc);
            if (it == before.end() || it->second != section.index)
                anew.push_back(ssrc);
        }
    }
    return anew;
}

void SignalledStreams::expect(const std::vector<uint32_t>& streams, bool offer)
{
    std::lock_guard lock(mutex_);
    expected_.insert(streams.begin(), streams.end());
    if (offer && !streams.empty())
        offerUnanswered_ = true;
}

void SignalledStreams::unexpect(const std::vector<uint32_t>& streams)
{
    std::lock_guard lock(mutex_);
    for (uint32_t ssrc : streams)
        expected_.erase(ssrc);
    offerUnanswered_ = false; // the media stack kept the descriptions it had
}

void SignalledStreams::forgetPlaces(
    GstElement* webrtc, const std::vector<uint32_t>& streams, unsigned sections)
{
    if (streams.empty())
        return;
    // webrtcbin drops its note of a stream when its RTP session says the stream stopped sending;
    // the signal reaches webrtcbin's handler alone (the sessions' own signals are not emitted).
    forEachElementWithin(webrtc, [&](GstElement* element) {
        if (!isMadeBy(element, "rtpbin"))
            return;
        for (unsigned session = 0; session < sections; ++session)
            for (uint32_t ssrc : streams)
                g_signal_emit_by_name(element, "on-sender-timeout", guint(session), guint(ssrc));
    });
}

void SignalledStreams::setRemoteDescription(const std::string& sdp, bool offer)
{
    auto announced = announcedBy(sdp);
    if (!announced.unnamedSection.empty())
        log(LogSeverity::info,
            "section " + announced.unnamedSection
                + " of the remote description sends without naming its streams: the streams received "
                  "reach the RTP sessions unchecked");
    std::lock_guard lock(mutex_);
    announced_ = std::move(announced);
    if (!offer)
        offerUnanswered_ = false;
    std::erase_if(flowing_, [&](uint32_t ssrc) { return !announced_.ssrcs.contains(ssrc); });
    awaitingAnswer_.clear();
    std::erase_if(expected_, [&](uint32_t ssrc) {
        if (!announced_.ssrcs.contains(ssrc))
            return false;
        if (offer)
            awaitingAnswer_.insert(ssrc);
        return !offer;
    });
}

void SignalledStreams::answered()
{
    std::lock_guard lock(mutex_);
    for (uint32_t ssrc : awaitingAnswer_)
        expected_.erase(ssrc);
    awaitingAnswer_.clear();
    offerUnanswered_ = false;
}

bool SignalledStreams::mayForget(uint32_t ssrc)
{
    std::lock_guard lock(mutex_);
    return !announced_.ssrcs.contains(ssrc) && !expected_.contains(ssrc);
}

bool SignalledStreams::passes(uint32_t ssrc)
{
    std::string unnamed;
    bool firstWait = false;
    {
        std::lock_guard lock(mutex_);
        if (expected_.contains(ssrc)) {
            ++dropped_;
            return false;
        }
        if (!announced_.checked) {
            // Said once for each stream a description lets through unchecked (a few are kept).
            if (announced_.unnamedSection.empty()
                || std::find(unchecked_.begin(), unchecked_.end(), ssrc) != unchecked_.end())
                return true;
            constexpr size_t kept = 16;
            if (unchecked_.size() == kept)
                unchecked_.pop_front();
            unchecked_.push_back(ssrc);
            unnamed = announced_.unnamedSection;
        } else if (announced_.ssrcs.contains(ssrc)) {
            if (flowing_.contains(ssrc))
                return true;
            if (!offerUnanswered_) {
                flowing_.insert(ssrc);
                return true;
            }
            // Its jitter buffer would be made before the offer's sections have transceivers.
            if (std::find(waitingForAnswer_.begin(), waitingForAnswer_.end(), ssrc)
                == waitingForAnswer_.end()) {
                constexpr size_t kept = 16;
                if (waitingForAnswer_.size() == kept)
                    waitingForAnswer_.pop_front();
                waitingForAnswer_.push_back(ssrc);
                firstWait = true;
            }
        }
        if (unnamed.empty() && !announced_.ssrcs.contains(ssrc)
            && std::find(held_.begin(), held_.end(), ssrc) == held_.end()) {
            constexpr size_t kept = 16;
            if (held_.size() == kept)
                held_.pop_front();
            held_.push_back(ssrc);
        }
    }
    if (!unnamed.empty()) {
        log(LogSeverity::info,
            "stream " + std::to_string(ssrc) + " reaches the RTP session unchecked: section " + unnamed
                + " of the remote description names no streams, so webrtcbin places it by other means");
        return true;
    }
    ++dropped_;
    if (firstWait)
        log(LogSeverity::info,
            "stream " + std::to_string(ssrc)
                + " held until the answer to the remote offer is applied: the offer's new sections have "
                  "no transceivers until then, and a jitter buffer made meanwhile makes webrtcbin look "
                  "for theirs");
    return false;
}

bool SignalledStreams::reportPasses(uint32_t ssrc, bool fromSender)
{
    bool firstWait = false;
    {
        std::lock_guard lock(mutex_);
        if (expected_.contains(ssrc)) {
            ++dropped_;
            return false;
        }
        if (!announced_.checked)
            return true;
        if (!fromSender) {
            const bool passes = announced_.ssrcs.contains(ssrc)
                || std::find(held_.begin(), held_.end(), ssrc) == held_.end();
            // The RTP session makes a jitter buffer for a report's sender it has not heard of yet.
            const bool heard = flowing_.contains(ssrc)
                || std::find(reporters_.begin(), reporters_.end(), ssrc) != reporters_.end();
            if (passes && (heard || !offerUnanswered_)) {
                if (!heard) {
                    constexpr size_t kept = 32;
                    if (reporters_.size() == kept)
                        reporters_.pop_front();
                    reporters_.push_back(ssrc);
                }
                return true;
            }
        } else if (flowing_.contains(ssrc)) {
            return true;
        } else if (std::find(waitingSenders_.begin(), waitingSenders_.end(), ssrc) == waitingSenders_.end()) {
            constexpr size_t kept = 16;
            if (waitingSenders_.size() == kept)
                waitingSenders_.pop_front();
            waitingSenders_.push_back(ssrc);
            firstWait = true;
        }
    }
    ++dropped_;
    if (firstWait)
        log(LogSeverity::info,
            "sender reports of stream " + std::to_string(ssrc)
                + " held until its first packet passes: heard first, they make the RTP session time the "
                  "stream out as a silent sender, and webrtcbin then forgets its section (a crash on a "
                  "connection whose first section is its data channel)");
    return false;
}

void SignalledStreams::install(GstElement* webrtc, const std::shared_ptr<SignalledStreams>& streams)
{
    g_signal_connect_data(
        webrtc, "deep-element-added", G_CALLBACK(onDeepElementAdded),
        new std::shared_ptr<SignalledStreams>(streams),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<SignalledStreams>*>(data); },
        GConnectFlags(0));
    // Made with the connection, before any session: the sessions are all made later.
    forEachElementWithin(webrtc, [&](GstElement* element) {
        check(element, streams);
        watchRtpBin(element);
    });
}

namespace {

// A packet's way past the check has ended (or there was none in progress).
struct WayEnded {
    std::mutex mutex;
    std::condition_variable changed;
    size_t pending = 0;
};
using WayEndedRef = std::shared_ptr<WayEnded>;

// On one of GStreamer's pool threads (the stream lock has no timed wait, and the main thread
// waits bounded): takes the checked pad's stream lock once a packet on its way has let it go.
void onWayEnded(GstElement* decryption, gpointer data)
{
    const platform::HandoverScope handover;
    if (GstPad* pad = gst_element_get_static_pad(decryption, "sink")) {
        GST_PAD_STREAM_LOCK(pad);
        GST_PAD_STREAM_UNLOCK(pad);
        gst_object_unref(pad);
    }
    WayEnded& ended = **static_cast<WayEndedRef*>(data);
    {
        std::lock_guard lock(ended.mutex);
        --ended.pending;
    }
    ended.changed.notify_all();
}

} // namespace

void SignalledStreams::waitOutPacketsPastTheCheck(GstElement* webrtc)
{
    auto ended = std::make_shared<WayEnded>();
    forEachElementWithin(webrtc, [&](GstElement* element) {
        if (!isMadeBy(element, "dtlssrtpdec") || !g_object_get_data(G_OBJECT(element), kCheckedKey))
            return;
        {
            std::lock_guard lock(ended->mutex);
            ++ended->pending;
        }
        auto* ref = new WayEndedRef(ended);
        platform::handoverSent(); // GStreamer's pool hands it over under locks of its own
        gst_element_call_async(element, onWayEnded, ref, [](gpointer data) {
            platform::handoverReceived();
            delete static_cast<WayEndedRef*>(data);
        });
    });
    // A packet's way through ends by itself (nothing on it waits for the main thread); bounded all
    // the same, as the main thread must go on.
    std::unique_lock lock(ended->mutex);
    if (!ended->changed.wait_for(lock, std::chrono::seconds(1), [&] { return ended->pending == 0; }))
        log(LogSeverity::warning,
            "a packet received still goes through its transport after 1 s; handing the remote offer on "
            "all the same");
}

bool SignalledStreams::sendsOwnStream(GstElement* sessionElement, guint ssrc)
{
    GObject* session = nullptr;
    g_object_get(sessionElement, "internal-session", &session, nullptr);
    if (!session)
        return false;
    GObject* source = nullptr;
    g_signal_emit_by_name(session, "get-source-by-ssrc", ssrc, &source);
    gboolean own = FALSE;
    if (source) {
        GstStructure* stats = nullptr;
        g_object_get(source, "stats", &stats, nullptr);
        if (stats) {
            gst_structure_get_boolean(stats, "internal", &own);
            gst_structure_free(stats);
        }
        g_object_unref(source);
    }
    g_object_unref(session);
    return own;
}

} // namespace kovra::webrtc::detail
