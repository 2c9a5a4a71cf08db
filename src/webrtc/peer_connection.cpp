#include "webrtc/peer_connection.h"

#include "webrtc/bandwidth_estimator.h"
#include "webrtc/internal/data_channel_impl.h"
#include "webrtc/internal/gst_glue.h"
#include "webrtc/internal/ice_counters.h"
#include "webrtc/internal/link_impairment.h"
#include "webrtc/internal/media_streams.h"
#include "webrtc/internal/receive_isolation.h"
#include "webrtc/internal/sctp_association.h"
#include "webrtc/internal/signalled_streams.h"
#include "webrtc/internal/socket_buffers.h"
#include "webrtc/runtime.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUuid>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace kovra::webrtc {

using detail::log;
using detail::parseMediaSections;
using detail::postToMain;
using detail::SectionStreams;
using detail::sectionWithMid;
using detail::TransceiverEntry;

const char* signalingStateName(SignalingState state)
{
    static const char* names[] = { "stable", "have-local-offer", "have-local-pranswer", "have-remote-offer",
        "have-remote-pranswer", "closed" };
    return names[int(state)];
}

const char* peerConnectionStateName(PeerConnectionState state)
{
    static const char* names[]
        = { ".new", ".connecting", ".connected", ".disconnected", ".failed", ".closed" };
    return names[int(state)];
}

struct PeerConnectionImpl : std::enable_shared_from_this<PeerConnectionImpl> {
    std::shared_ptr<VideoEncoderFactory> encoderFactory;
    std::shared_ptr<VideoDecoderFactory> decoderFactory;
    Configuration config;
    PeerConnectionDelegate* delegate = nullptr;
    GstElement* webrtc = nullptr;
    std::vector<gulong> handlers;
    bool closed = false;
    // Held while a receive pad is attached on a streaming thread; after close, pads are ignored.
    std::mutex padLock;
    bool padsClosed = false;
    bool iceRestartPending = false;
    const std::string cname = QUuid::createUuid().toString(QUuid::Id128).left(16).toStdString();

    SignalingState signaling = SignalingState::stable;
    IceConnectionState ice = IceConnectionState::new_;
    IceGatheringState gathering = IceGatheringState::new_;
    PeerConnectionState connection = PeerConnectionState::new_;
    std::optional<SessionDescription> local, remote;

    // Entries are added on the main thread and, for transceivers the remote offer creates, in
    // pad-added on a streaming thread: the vector is guarded; entries are never removed before close.
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<TransceiverEntry>> entries;
    std::vector<std::shared_ptr<DataChannel>> channels;
    const std::shared_ptr<detail::IcePacketCounters> iceCounters
        = std::make_shared<detail::IcePacketCounters>();
    // RTP of streams the remote description does not announce stays out of the sessions.
    const std::shared_ptr<detail::SignalledStreams> signalled = std::make_shared<detail::SignalledStreams>();
    std::unique_ptr<QTimer> rateTimer;
    const std::shared_ptr<detail::LinkImpairer> impairer = std::make_shared<detail::LinkImpairer>();

    ~PeerConnectionImpl() { shutdown(); }

    // Channel closes get this long to reach the peer before the transport goes away.
    static constexpr int64_t kChannelCloseGraceNs = 200'000'000;
    int64_t closeStartedNs = 0;

    /// Marks the connection closed and closes its channels; the teardown itself follows (at once
    /// without channels, after the channels' grace otherwise). Main thread.
    void markClosed()
    {
        if (closed)
            return;
        closed = true;
        if (rateTimer)
            rateTimer->stop();
        // Nothing reaches the channels' observers after close(), also not their own closing.
        for (auto& dc : channels) {
            dc->close();
            detail::detachDataChannel(*dc);
        }
        closeStartedNs = steadyNs();
        signaling = SignalingState::closed;
        ice = IceConnectionState::closed;
        connection = PeerConnectionState::closed;
    }

    void beginClose(bool mayDefer)
    {
        markClosed();
        if (!webrtc)
            return;
        if (channels.empty()) {
            shutdown();
        } else if (mayDefer && QCoreApplication::instance()) {
            std::shared_ptr<PeerConnectionImpl> keep = shared_from_this();
            QTimer::singleShot(int(kChannelCloseGraceNs / 1'000'000), QCoreApplication::instance(),
                [keep] { keep->shutdown(); });
        } else {
            awaitChannelCloses();
            shutdown();
        }
    }

    // Without an event loop to come back to: waits (bounded by the grace) until the channels
    // are closed, so the teardown does not cut the closing handshake off.
    void awaitChannelCloses() const
    {
        const int64_t deadline = closeStartedNs + kChannelCloseGraceNs;
        for (int step = 0; step < 100 && steadyNs() < deadline; ++step) {
            bool allClosed = true;
            for (const auto& dc : channels)
                allClosed = allClosed && dc->readyState() == DataChannelState::closed;
            if (allClosed)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    static int64_t steadyNs()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    TransceiverEntry* entry(int index) const
    {
        std::lock_guard lock(mutex);
        return index >= 0 && size_t(index) < entries.size() ? entries[size_t(index)].get() : nullptr;
    }

    int indexOf(GstWebRTCRTPTransceiver* t) const
    {
        std::lock_guard lock(mutex);
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i]->transceiver == t)
                return int(i);
        return -1;
    }

    int indexOfMid(const std::string& mid) const
    {
        std::lock_guard lock(mutex);
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i]->mid() == mid)
                return int(i);
        return -1;
    }

    int addEntry(std::unique_ptr<TransceiverEntry> e)
    {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(e));
        return int(entries.size() - 1);
    }

    // Adds entries for transceivers webrtcbin made itself (from a remote offer).
    void syncTransceivers()
    {
        if (!webrtc)
            return;
        GArray* list = nullptr;
        g_signal_emit_by_name(webrtc, "get-transceivers", &list);
        if (!list)
            return;
        for (guint i = 0; i < list->len; ++i) {
            auto* t = g_array_index(list, GstWebRTCRTPTransceiver*, i);
            if (indexOf(t) >= 0)
                continue;
            GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
            g_object_get(t, "kind", &kind, nullptr);
            auto e = std::make_unique<TransceiverEntry>();
            e->transceiver = GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(t));
            e->kind = kind == GST_WEBRTC_KIND_AUDIO ? MediaKind::audio : MediaKind::video;
            e->direction = RtpTransceiverDirection::recvOnly;
            addEntry(std::move(e));
        }
        g_array_unref(list);
    }

    // A remote offer's sections go to the forwarding transceivers no section names yet, in
    // order; webrtcbin would otherwise answer them with new receive-only transceivers and leave
    // the forwarded streams unsent.
    void adoptOfferedSections(const std::string& offer)
    {
        GstSDPMessage* sdp = nullptr;
        if (gst_sdp_message_new_from_text(offer.c_str(), &sdp) != GST_SDP_OK || !sdp)
            return;
        {
            std::lock_guard lock(mutex);
            std::set<std::string> named;
            for (auto& e : entries)
                if (auto mid = e->mid())
                    named.insert(*mid);
            std::vector<bool> taken(gst_sdp_message_medias_len(sdp), false);
            for (auto& e : entries)
                for (guint m = 0; m < taken.size(); ++m) {
                    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
                    const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
                    if (taken[m] || (mid && named.count(mid)))
                        continue;
                    if (e->adoptOfferedSection(media)) {
                        taken[m] = true;
                        break;
                    }
                }
        }
        gst_sdp_message_free(sdp);
    }

    void linkNegotiatedForwards()
    {
        std::vector<TransceiverEntry*> all;
        {
            std::lock_guard lock(mutex);
            for (auto& e : entries)
                all.push_back(e.get());
        }
        for (TransceiverEntry* e : all) // entries stay until close
            e->linkForwardOnceNegotiated();
    }

    // Forwarded streams go out with the payload types this side's description gives them.
    void updateForwardedPayloadTypes()
    {
        if (!local)
            return;
        GstSDPMessage* sdp = nullptr;
        if (gst_sdp_message_new_from_text(local->sdp().c_str(), &sdp) != GST_SDP_OK || !sdp)
            return;
        {
            std::lock_guard lock(mutex);
            for (auto& e : entries)
                e->updateForwardedPayloadType(sdp);
        }
        gst_sdp_message_free(sdp);
    }

    void shutdown()
    {
        if (rateTimer)
            rateTimer->stop();
        {
            // A pad being attached finishes before its entry's elements are taken down.
            std::lock_guard pads(padLock);
            padsClosed = true;
        }
        std::vector<std::unique_ptr<TransceiverEntry>> gone;
        {
            std::lock_guard lock(mutex);
            gone.swap(entries);
        }
        for (auto& e : gone)
            e->stopStreams();
        impairer->stop();
        if (webrtc) {
            for (gulong h : handlers)
                g_signal_handler_disconnect(webrtc, h);
            handlers.clear();
            for (auto& dc : channels)
                detail::detachDataChannel(*dc);
            channels.clear();
            for (auto& e : gone)
                e->removeElements();
            detail::releaseBlockedSctpSenders(webrtc);
            gst_element_set_state(webrtc, GST_STATE_NULL);
            gst_bin_remove(GST_BIN(detail::sharedPipeline()), webrtc);
            gst_object_unref(webrtc);
            webrtc = nullptr;
        }
        gone.clear();
    }

    void setState(PeerConnectionState s)
    {
        if (connection == s)
            return;
        connection = s;
        const bool up = s == PeerConnectionState::connected;
        {
            std::lock_guard lock(mutex);
            for (auto& e : entries)
                e->setConnected(up);
        }
        if (delegate)
            delegate->didChangeConnectionState(s);
    }

    std::optional<std::string> midOfLine(const std::optional<SessionDescription>& d, unsigned line) const
    {
        if (!d)
            return std::nullopt;
        std::istringstream in(d->sdp());
        std::string l;
        int m = -1;
        while (std::getline(in, l)) {
            if (!l.empty() && l.back() == '\r')
                l.pop_back();
            if (l.rfind("m=", 0) == 0)
                ++m;
            else if (m == int(line) && l.rfind("a=mid:", 0) == 0)
                return l.substr(6);
        }
        return std::nullopt;
    }

    static int mediaLines(const SessionDescription& d)
    {
        std::istringstream in(d.sdp());
        std::string l;
        int n = 0;
        while (std::getline(in, l))
            if (l.rfind("m=", 0) == 0)
                ++n;
        return n;
    }

    // Main thread: tells the delegate about a receiver once its media arrives.
    void announceReceiver(int index)
    {
        TransceiverEntry* e = entry(index);
        if (!e || e->receiverAnnounced)
            return;
        e->receiverAnnounced = true;
        if (delegate)
            delegate->didAddReceiver(
                std::make_shared<RtpReceiver>(weak_from_this(), index), e->announcedStreams().streamIds);
    }

    // Main thread, after a remote description: updates what each section announces, and reports
    // receivers whose section stopped (or resumed) sending.
    void applyRemoteSections(const std::string& sdp)
    {
        const auto sections = parseMediaSections(sdp);
        std::vector<std::pair<int, bool>> changes; // index, added
        {
            std::lock_guard lock(mutex);
            for (size_t i = 0; i < entries.size(); ++i) {
                TransceiverEntry& e = *entries[i];
                const auto mid = e.mid();
                const detail::MediaSection* section = nullptr;
                for (const auto& s : sections)
                    if (mid && s.mid == *mid)
                        section = &s;
                if (section && section->sends())
                    e.setAnnouncedStreams(section->streams);
                if (!e.receive || !e.receiverAnnounced)
                    continue;
                const bool sending = section && section->sends();
                if (!sending && !e.receiverRemoved) {
                    e.receiverRemoved = true;
                    changes.emplace_back(int(i), false);
                } else if (sending && e.receiverRemoved) {
                    e.receiverRemoved = false;
                    changes.emplace_back(int(i), true);
                }
            }
        }
        for (const auto& [index, added] : changes) {
            if (closed || !delegate)
                return;
            auto receiver = std::make_shared<RtpReceiver>(weak_from_this(), index);
            if (added)
                delegate->didAddReceiver(receiver, receiver->streamIds());
            else
                delegate->didRemoveReceiver(receiver);
        }
    }

    // Main thread: `sdp` (just created here) with the stream ids and track ids of this side's
    // senders. Sections are matched by mid, by m-line index once negotiated, and otherwise in
    // transceiver order, which is the order the media stack gives new sections.
    std::string withLocalStreams(const std::string& sdp)
    {
        const auto sections = parseMediaSections(sdp);
        std::vector<bool> claimed(sections.size(), false);
        std::map<int, SectionStreams> out;
        std::vector<TransceiverEntry*> unplaced;
        std::lock_guard lock(mutex);
        for (auto& e : entries) {
            if (!e->transceiver)
                continue;
            int found = -1;
            if (auto mid = e->mid()) {
                for (const auto& s : sections)
                    if (s.mid == *mid)
                        found = s.index;
            } else {
                guint line = G_MAXUINT;
                g_object_get(e->transceiver, "mlineindex", &line, nullptr);
                if (line < sections.size() && sections[line].kind == mediaKindName(e->kind))
                    found = int(line);
            }
            if (found < 0) {
                unplaced.push_back(e.get());
                continue;
            }
            claimed[size_t(found)] = true;
            if (auto streams = e->sentStreams(cname))
                out[found] = *streams;
        }
        size_t next = 0;
        for (TransceiverEntry* e : unplaced) {
            while (next < sections.size() && (claimed[next] || sections[next].kind == "application"))
                ++next;
            if (next >= sections.size())
                break;
            if (sections[next].kind == mediaKindName(e->kind))
                if (auto streams = e->sentStreams(cname))
                    out[int(next)] = *streams;
            claimed[next++] = true;
        }
        return out.empty() ? sdp : detail::withSectionStreams(sdp, out);
    }

    // The outside bandwidth settings, shared by the video senders (main thread).
    BandwidthSettings bandwidth;
    void applyBandwidth(bool restart)
    {
        std::lock_guard lock(mutex);
        int senders = 0;
        for (auto& e : entries)
            senders += e->videoSend ? 1 : 0;
        for (auto& e : entries)
            e->applyBandwidth(bandwidth, senders, restart);
    }

    void applyIceConfig();
    void connectSignals();
    void setDescription(const SessionDescription& d, bool isLocal, PeerConnection::CompletionHandler handler);
    void create(bool offer, const MediaConstraints& c, PeerConnection::DescriptionHandler handler);
    void collectStats(std::function<void(StatisticsReport)> handler);
    void updateRates();
    void startRateTimer();
};

namespace {

using WeakPc = detail::SignalData<std::weak_ptr<PeerConnectionImpl>>;

// Runs `attach` on an entry not yet listed; when it throws, what it put into the pipeline is
// taken out again (a listed entry's elements go on close, an unlisted one's would stay).
template <typename Attach> void attachOrUndo(TransceiverEntry& e, Attach attach)
{
    try {
        attach();
    } catch (...) {
        e.removeElements();
        throw;
    }
}

GstWebRTCRTPTransceiverDirection toGst(RtpTransceiverDirection d)
{
    switch (d) {
    case RtpTransceiverDirection::sendRecv:
        return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    case RtpTransceiverDirection::sendOnly:
        return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
    case RtpTransceiverDirection::recvOnly:
        return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
    default:
        return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
    }
}

std::optional<RtpTransceiverDirection> fromGst(GstWebRTCRTPTransceiverDirection d)
{
    switch (d) {
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV:
        return RtpTransceiverDirection::sendRecv;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY:
        return RtpTransceiverDirection::sendOnly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY:
        return RtpTransceiverDirection::recvOnly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE:
        return RtpTransceiverDirection::inactive;
    default:
        return std::nullopt;
    }
}

// webrtc-style URLs ("stun:host:port") to the forms webrtcbin takes ("stun://host:port").
std::optional<std::string> gstIceUrl(const std::string& url, const IceServer& server)
{
    auto colon = url.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    const std::string scheme = url.substr(0, colon);
    std::string rest = url.substr(colon + 1);
    if (rest.rfind("//", 0) == 0)
        rest = rest.substr(2);
    if (scheme == "stun" || scheme == "stuns")
        return scheme + "://" + rest;
    if (scheme == "turn" || scheme == "turns") {
        auto esc = [](const std::string& s) {
            gchar* e = g_uri_escape_string(s.c_str(), nullptr, FALSE);
            std::string r = e;
            g_free(e);
            return r;
        };
        return scheme + "://" + esc(server.username.value_or("")) + ":" + esc(server.credential.value_or(""))
            + "@" + rest;
    }
    return std::nullopt;
}

bool loopbackForced()
{
    const QByteArray v = qgetenv("KOVRA_WEBRTC_LOOPBACK_ONLY");
    return !v.isEmpty() && v != "0";
}

std::string replyError(GstPromise* promise, GstPromiseResult result)
{
    if (result != GST_PROMISE_RESULT_REPLIED)
        return "the operation was interrupted";
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (!reply)
        return {};
    GError* error = nullptr;
    if (gst_structure_has_field(reply, "error")) {
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        std::string msg = error ? error->message : "unknown error";
        g_clear_error(&error);
        return msg;
    }
    return {};
}

// The remote description webrtcbin holds now; safe on any thread.
std::string remoteDescriptionText(GstElement* webrtc)
{
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc, "remote-description", &desc, nullptr);
    if (!desc)
        return {};
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string out = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return out;
}

std::optional<uint32_t> padSsrc(GstPad* pad)
{
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    guint ssrc = 0;
    const bool found = caps && gst_caps_get_size(caps) > 0
        && gst_structure_get_uint(gst_caps_get_structure(caps, 0), "ssrc", &ssrc);
    if (caps)
        gst_caps_unref(caps);
    return found ? std::optional<uint32_t>(ssrc) : std::nullopt;
}

template <typename Fn> GstPromise* promiseOnMain(Fn fn)
{
    // The promise completes on a streaming thread; its reply is read there and handed to `fn`
    // on the main thread.
    auto* holder = new Fn(std::move(fn));
    platform::handoverSent();
    return gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            platform::handoverReceived();
            auto* f = static_cast<Fn*>(data);
            const GstPromiseResult result = gst_promise_wait(promise); // already settled: no block
            const std::string error = replyError(promise, result);
            const GstStructure* reply
                = result == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
            GstStructure* copy = reply ? gst_structure_copy(reply) : nullptr;
            postToMain([f = std::move(*f), error, copy]() mutable {
                f(error, copy);
                if (copy)
                    gst_structure_free(copy);
            });
            platform::handoverSent();
        },
        holder,
        [](gpointer data) {
            platform::handoverReceived();
            delete static_cast<Fn*>(data);
        });
}

} // namespace

void PeerConnectionImpl::applyIceConfig()
{
    // config.continualGatheringPolicy needs nothing here: libnice gathers once per stream, which is
    // what gathering once asks for; gathering continually has no counterpart (see configuration.h).
    const bool loopback = config.loopbackOnly || loopbackForced();
    g_object_set(webrtc, "bundle-policy",
        config.bundlePolicy == BundlePolicy::maxBundle       ? GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE
            : config.bundlePolicy == BundlePolicy::maxCompat ? GST_WEBRTC_BUNDLE_POLICY_MAX_COMPAT
                                                             : GST_WEBRTC_BUNDLE_POLICY_BALANCED,
        "ice-transport-policy",
        config.iceTransportPolicy == IceTransportPolicy::relay ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                                                               : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
        "latency", guint(std::max(0, config.jitterBufferLatencyMs)), nullptr);
    GstWebRTCICE* iceObj = nullptr;
    g_object_get(webrtc, "ice-agent", &iceObj, nullptr);
    if (iceObj) {
        if (loopback) {
            gboolean ok = FALSE;
            g_signal_emit_by_name(iceObj, "add-local-ip-address", "127.0.0.1", &ok);
            GObject* agent = nullptr;
            g_object_get(iceObj, "agent", &agent, nullptr);
            if (agent) {
                g_object_set(agent, "upnp", FALSE, nullptr);
                g_object_unref(agent);
            }
        }
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(iceObj), "ice-tcp"))
            g_object_set(iceObj, "ice-tcp", gboolean(config.tcpCandidates && !loopback), nullptr);
        gst_object_unref(iceObj);
    }
    if (loopback)
        return;
    bool stunSet = false;
    for (const auto& server : config.iceServers) {
        for (const auto& url : server.urls) {
            auto g = gstIceUrl(url, server);
            if (!g) {
                log(LogSeverity::warning, "ignoring ICE server URL with an unknown scheme");
                continue;
            }
            if (g->rfind("stun", 0) == 0) {
                if (!stunSet)
                    g_object_set(webrtc, "stun-server", g->c_str(), nullptr);
                stunSet = true;
            } else {
                gboolean ok = FALSE;
                g_signal_emit_by_name(webrtc, "add-turn-server", g->c_str(), &ok);
                if (!ok)
                    log(LogSeverity::warning, "a TURN server was refused");
            }
        }
    }
}

void PeerConnectionImpl::connectSignals()
{
    const WeakPc weak = weak_from_this();
    using detail::connectWithData;

    auto onNegotiation = +[](GstElement*, WeakPc* w) {
        postToMain([w = *w] {
            auto pc = w.lock();
            if (pc && !pc->closed && pc->delegate)
                pc->delegate->shouldNegotiate();
        });
    };
    handlers.push_back(connectWithData(webrtc, "on-negotiation-needed", G_CALLBACK(onNegotiation), weak));

    auto onCandidate = +[](GstElement*, guint mline, gchar* candidate, WeakPc* w) {
        std::string text = candidate ? candidate : "";
        if (text.rfind("a=", 0) == 0)
            text = text.substr(2);
        postToMain([w = *w, mline, text] {
            auto pc = w.lock();
            if (!pc || pc->closed || !pc->delegate)
                return;
            pc->delegate->didGenerateIceCandidate(
                IceCandidate(text, int(mline), pc->midOfLine(pc->local, mline)));
        });
    };
    handlers.push_back(connectWithData(webrtc, "on-ice-candidate", G_CALLBACK(onCandidate), weak));

    auto onSignaling = +[](GObject* o, GParamSpec*, WeakPc* w) {
        GstWebRTCSignalingState s;
        g_object_get(o, "signaling-state", &s, nullptr);
        postToMain([w = *w, s] {
            auto pc = w.lock();
            if (!pc || pc->closed)
                return;
            static const SignalingState map[] = { SignalingState::stable, SignalingState::closed,
                SignalingState::haveLocalOffer, SignalingState::haveRemoteOffer,
                SignalingState::haveLocalPrAnswer, SignalingState::haveRemotePrAnswer };
            const SignalingState v = int(s) >= 0 && int(s) < 6 ? map[int(s)] : SignalingState::stable;
            if (v != pc->signaling) {
                pc->signaling = v;
                if (pc->delegate)
                    pc->delegate->didChangeSignalingState(v);
            }
        });
    };
    handlers.push_back(connectWithData(webrtc, "notify::signaling-state", G_CALLBACK(onSignaling), weak));

    auto onIce = +[](GObject* o, GParamSpec*, WeakPc* w) {
        GstWebRTCICEConnectionState s;
        g_object_get(o, "ice-connection-state", &s, nullptr);
        postToMain([w = *w, s] {
            auto pc = w.lock();
            if (!pc || pc->closed)
                return;
            const auto v = IceConnectionState(std::clamp(int(s), 0, 6));
            if (v == IceConnectionState::checking || v == IceConnectionState::connected)
                detail::enlargeIceReceiveBuffers(pc->webrtc);
            if (v != pc->ice) {
                pc->ice = v;
                if (pc->delegate)
                    pc->delegate->didChangeIceConnectionState(v);
            }
        });
    };
    handlers.push_back(connectWithData(webrtc, "notify::ice-connection-state", G_CALLBACK(onIce), weak));

    auto onGathering = +[](GObject* o, GParamSpec*, WeakPc* w) {
        GstWebRTCICEGatheringState s;
        g_object_get(o, "ice-gathering-state", &s, nullptr);
        postToMain([w = *w, s] {
            auto pc = w.lock();
            if (!pc || pc->closed)
                return;
            const auto v = IceGatheringState(std::clamp(int(s), 0, 2));
            detail::enlargeIceReceiveBuffers(pc->webrtc); // gathering made the sockets
            if (v != pc->gathering) {
                pc->gathering = v;
                if (pc->delegate)
                    pc->delegate->didChangeIceGatheringState(v);
            }
        });
    };
    handlers.push_back(connectWithData(webrtc, "notify::ice-gathering-state", G_CALLBACK(onGathering), weak));

    auto onConnection = +[](GObject* o, GParamSpec*, WeakPc* w) {
        GstWebRTCPeerConnectionState s;
        g_object_get(o, "connection-state", &s, nullptr);
        postToMain([w = *w, s] {
            auto pc = w.lock();
            if (!pc || pc->closed)
                return;
            pc->setState(PeerConnectionState(std::clamp(int(s), 0, 5)));
        });
    };
    handlers.push_back(connectWithData(webrtc, "notify::connection-state", G_CALLBACK(onConnection), weak));

    auto onDataChannel = +[](GstElement* bin, GstWebRTCDataChannel* channel, WeakPc* w) {
        auto dc = detail::wrapDataChannel(channel, bin);
        postToMain([w = *w, dc] {
            auto pc = w.lock();
            if (!pc || pc->closed)
                return;
            pc->channels.push_back(dc);
            if (pc->delegate)
                pc->delegate->didOpenDataChannel(dc);
        });
    };
    handlers.push_back(connectWithData(webrtc, "on-data-channel", G_CALLBACK(onDataChannel), weak));

    auto onPadAdded = +[](GstElement* bin, GstPad* pad, WeakPc* w) {
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
            return;
        const WeakPc weak = *w; // the copy marks the hand-over from the connecting thread
        auto pc = weak.lock();
        if (!pc)
            return; // the last reference is only ever dropped on the main thread
        std::lock_guard pads(pc->padLock);
        if (pc->padsClosed)
            return;
        // Bundled streams are told apart by the ssrc the remote description announces for each
        // section; the pad's own transceiver is only a fallback (the media stack may give every
        // bundled stream the first one when it cannot map the ssrc itself).
        // The emitting element, not `pc->webrtc`: a close on the main thread may be letting go of
        // that while this runs on the streaming thread.
        const std::string remote = remoteDescriptionText(bin);
        int index = -1;
        if (auto ssrc = padSsrc(pad))
            if (auto section = detail::sectionWithSsrc(remote, *ssrc); section && !section->mid.empty())
                index = pc->indexOfMid(section->mid);
        GstWebRTCRTPTransceiver* t = nullptr;
        g_object_get(pad, "transceiver", &t, nullptr);
        if (index < 0)
            index = t ? pc->indexOf(t) : -1;
        if (index < 0) {
            auto e = std::make_unique<TransceiverEntry>();
            e->transceiver = t ? GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(t)) : nullptr;
            e->direction = RtpTransceiverDirection::recvOnly;
            index = pc->addEntry(std::move(e));
        }
        if (t)
            gst_object_unref(t);
        TransceiverEntry* e = pc->entry(index);
        if (!e)
            return; // closed meanwhile: the entries are gone
        SectionStreams announced;
        if (auto mid = e->mid())
            if (auto section = sectionWithMid(remote, *mid))
                announced = section->streams;
        try {
            e->attachReceivePad(pad, pc->config, pc->decoderFactory, announced, pc->mutex);
        } catch (const std::exception& ex) {
            log(LogSeverity::error, std::string("cannot receive a remote track: ") + ex.what());
            postToMain([pc] {});
            return;
        }
        postToMain([index, pc] {
            if (pc->closed)
                return;
            pc->announceReceiver(index);
        });
    };
    handlers.push_back(connectWithData(webrtc, "pad-added", G_CALLBACK(onPadAdded), weak));
}

void PeerConnectionImpl::create(
    bool offer, const MediaConstraints& c, PeerConnection::DescriptionHandler handler)
{
    if (closed) {
        postToMain([handler] {
            handler(
                std::nullopt, WebRtcError(WebRtcError::Kind::invalidState, "the peer connection is closed"));
        });
        return;
    }
    auto restart = c.mandatory.find(kMediaConstraintsIceRestart);
    if (offer
        && ((restart != c.mandatory.end() && restart->second == kMediaConstraintsValueTrue)
            || iceRestartPending)) {
        // webrtcbin 1.22 keeps its ICE credentials for the life of the connection: the offer is
        // made as usual and the existing ICE session continues.
        log(LogSeverity::info, "ICE restart requested: offering with the current ICE session");
        iceRestartPending = false;
    }
    const WeakPc weak = weak_from_this();
    const SdpType type = offer ? SdpType::offer : SdpType::answer;
    GstPromise* promise
        = promiseOnMain([weak, handler, type, offer](const std::string& error, GstStructure* reply) {
              auto pc = weak.lock();
              if (!pc || pc->closed) {
                  handler(std::nullopt,
                      WebRtcError(WebRtcError::Kind::invalidState, "the peer connection is closed"));
                  return;
              }
              GstWebRTCSessionDescription* desc = nullptr;
              if (reply)
                  gst_structure_get(
                      reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
              if (!desc) {
                  handler(std::nullopt,
                      WebRtcError(WebRtcError::Kind::operationFailed,
                          error.empty() ? std::string("no ") + (offer ? "offer" : "answer") + " was created"
                                        : error));
                  return;
              }
              gchar* text = gst_sdp_message_as_text(desc->sdp);
              SessionDescription sd(type, pc->withLocalStreams(text));
              g_free(text);
              gst_webrtc_session_description_free(desc);
              handler(sd, std::nullopt);
          });
    g_signal_emit_by_name(webrtc, offer ? "create-offer" : "create-answer", nullptr, promise);
    gst_promise_unref(promise);
}

void PeerConnectionImpl::setDescription(
    const SessionDescription& d, bool isLocal, PeerConnection::CompletionHandler handler)
{
    auto fail = [handler](WebRtcError::Kind kind, std::string message) {
        postToMain([handler, kind, message] { handler(WebRtcError(kind, message)); });
    };
    if (closed)
        return fail(WebRtcError::Kind::invalidState, "the peer connection is closed");
    if (d.type() == SdpType::rollback)
        return fail(WebRtcError::Kind::unsupported, "rollback is not supported");
    if (auto why = d.validationError(); !why.empty())
        return fail(WebRtcError::Kind::invalidArgument, "invalid session description: " + why);
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(d.sdp().c_str(), &sdp);
    if (!sdp)
        return fail(WebRtcError::Kind::invalidArgument, "invalid session description: not parseable");
    const GstWebRTCSDPType type = d.type() == SdpType::offer ? GST_WEBRTC_SDP_TYPE_OFFER
        : d.type() == SdpType::prAnswer                      ? GST_WEBRTC_SDP_TYPE_PRANSWER
                                                             : GST_WEBRTC_SDP_TYPE_ANSWER;
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, sdp);
    const WeakPc weak = weak_from_this();
    GstPromise* promise = promiseOnMain([weak, handler, d, isLocal](const std::string& error, GstStructure*) {
        auto pc = weak.lock();
        if (!pc || pc->closed) {
            handler(WebRtcError(WebRtcError::Kind::invalidState, "the peer connection is closed"));
            return;
        }
        if (!error.empty()) {
            handler(WebRtcError(WebRtcError::Kind::operationFailed, error));
            return;
        }
        (isLocal ? pc->local : pc->remote) = d;
        if (!isLocal)
            pc->signalled->setRemoteDescription(d.sdp());
        if (!isLocal && d.type() == SdpType::offer)
            pc->adoptOfferedSections(d.sdp());
        pc->syncTransceivers();
        pc->updateForwardedPayloadTypes();
        pc->linkNegotiatedForwards();
        handler(std::nullopt);
        if (!isLocal && !pc->closed)
            pc->applyRemoteSections(d.sdp());
    });
    g_signal_emit_by_name(
        webrtc, isLocal ? "set-local-description" : "set-remote-description", desc, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
}

// ---- statistics ---------------------------------------------------------------------------

namespace {

std::string camel(const char* dashed)
{
    std::string out;
    bool up = false;
    for (const char* p = dashed; *p; ++p) {
        if (*p == '-') {
            up = true;
            continue;
        }
        out += up ? char(std::toupper(static_cast<unsigned char>(*p))) : *p;
        up = false;
    }
    return out;
}

const char* statsTypeName(int t)
{
    static const char* names[] = { "", "codec", "inbound-rtp", "outbound-rtp", "remote-inbound-rtp",
        "remote-outbound-rtp", "csrc", "peer-connection", "data-channel", "stream", "transport",
        "candidate-pair", "local-candidate", "remote-candidate", "certificate" };
    return t >= 0 && t < int(std::size(names)) ? names[t] : "";
}

std::optional<StatisticsValue> valueOf(const GValue* v)
{
    const GType t = G_VALUE_TYPE(v);
    if (t == G_TYPE_BOOLEAN)
        return StatisticsValue(bool(g_value_get_boolean(v)));
    if (t == G_TYPE_INT)
        return StatisticsValue(int64_t(g_value_get_int(v)));
    if (t == G_TYPE_INT64)
        return StatisticsValue(int64_t(g_value_get_int64(v)));
    if (t == G_TYPE_UINT)
        return StatisticsValue(uint64_t(g_value_get_uint(v)));
    if (t == G_TYPE_UINT64)
        return StatisticsValue(uint64_t(g_value_get_uint64(v)));
    if (t == G_TYPE_DOUBLE)
        return StatisticsValue(g_value_get_double(v));
    if (t == G_TYPE_FLOAT)
        return StatisticsValue(double(g_value_get_float(v)));
    if (t == G_TYPE_STRING)
        return StatisticsValue(std::string(g_value_get_string(v) ? g_value_get_string(v) : ""));
    if (G_TYPE_IS_ENUM(t)) {
        GEnumClass* c = G_ENUM_CLASS(g_type_class_ref(t));
        GEnumValue* e = g_enum_get_value(c, g_value_get_enum(v));
        std::string nick = e ? e->value_nick : "";
        g_type_class_unref(c);
        return StatisticsValue(nick);
    }
    return std::nullopt;
}

} // namespace

StatisticsReport convertStats(const GstStructure* s)
{
    StatisticsReport report;
    report.timestamp_us = double(g_get_real_time());
    const int n = s ? gst_structure_n_fields(s) : 0;
    for (int i = 0; i < n; ++i) {
        const char* field = gst_structure_nth_field_name(s, i);
        const GValue* v = gst_structure_get_value(s, field);
        if (!GST_VALUE_HOLDS_STRUCTURE(v))
            continue;
        const GstStructure* entry = gst_value_get_structure(v);
        Statistics st;
        st.id = field;
        GstWebRTCStatsType type = GstWebRTCStatsType(0);
        gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr);
        st.type = statsTypeName(int(type));
        double ts = 0;
        gst_structure_get_double(entry, "timestamp", &ts);
        st.timestamp_us = ts * 1000.0;
        for (int j = 0; j < gst_structure_n_fields(entry); ++j) {
            const char* name = gst_structure_nth_field_name(entry, j);
            if (!strcmp(name, "type") || !strcmp(name, "timestamp") || !strcmp(name, "id"))
                continue;
            if (auto value = valueOf(gst_structure_get_value(entry, name)))
                st.values[camel(name)] = *value;
        }
        // Member names webrtcbin spells differently from the W3C ones.
        auto rename = [&](const char* from, const char* to) {
            auto it = st.values.find(from);
            if (it != st.values.end() && !st.values.count(to)) {
                st.values[to] = it->second;
                st.values.erase(it);
            }
        };
        if (st.type == "local-candidate" || st.type == "remote-candidate")
            rename("ipAddress", "address");
        report.statistics.emplace(st.id, std::move(st));
    }
    // webrtcbin 1.22 swaps the addresses of the local and remote candidates of a pair.
    for (auto& [id, st] : report.statistics) {
        if (st.type != "candidate-pair")
            continue;
        auto l = st.text("localCandidateId"), r = st.text("remoteCandidateId");
        if (!l || !r)
            continue;
        auto li = report.statistics.find(*l), ri = report.statistics.find(*r);
        if (li == report.statistics.end() || ri == report.statistics.end())
            continue;
        for (const char* key : { "address", "port" }) {
            auto a = li->second.values.find(key), b = ri->second.values.find(key);
            if (a != li->second.values.end() && b != ri->second.values.end())
                std::swap(a->second, b->second);
        }
    }
    return report;
}

void PeerConnectionImpl::collectStats(std::function<void(StatisticsReport)> handler)
{
    if (closed || !webrtc) {
        postToMain([handler] { handler({}); });
        return;
    }
    const WeakPc weak = weak_from_this();
    GstPromise* promise = promiseOnMain([weak, handler](const std::string&, GstStructure* reply) {
        StatisticsReport report = convertStats(reply);
        auto pc = weak.lock();
        if (pc && !pc->closed) {
            std::optional<double> rtt;
            for (auto* s : report.ofType("remote-inbound-rtp"))
                if (auto v = s->number("roundTripTime"))
                    rtt = std::max(rtt.value_or(0.0), *v);
            int64_t available = 0;
            {
                std::lock_guard lock(pc->mutex);
                for (auto& e : pc->entries)
                    e->addStatistics(report, available);
            }
            detail::addIceFigures(report, *pc->iceCounters, pc->ice);
            for (auto& [id, st] : report.statistics) {
                if (st.type != "candidate-pair")
                    continue;
                if (rtt && !st.values.count("currentRoundTripTime"))
                    st.values["currentRoundTripTime"] = *rtt;
                if (available > 0 && !st.values.count("availableOutgoingBitrate"))
                    st.values["availableOutgoingBitrate"] = double(available);
            }
        }
        handler(std::move(report));
    });
    g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
}

void PeerConnectionImpl::updateRates()
{
    const WeakPc weak = weak_from_this();
    collectStats([weak](StatisticsReport report) {
        auto pc = weak.lock();
        if (!pc || pc->closed)
            return;
        std::lock_guard lock(pc->mutex);
        for (auto& e : pc->entries)
            e->applyFeedback(report);
    });
}

void PeerConnectionImpl::startRateTimer()
{
    if (rateTimer)
        return;
    rateTimer = std::make_unique<QTimer>();
    rateTimer->setInterval(1000);
    const WeakPc weak = weak_from_this();
    QObject::connect(rateTimer.get(), &QTimer::timeout, [weak] {
        if (auto pc = weak.lock(); pc && !pc->closed)
            pc->updateRates();
    });
    rateTimer->start();
}

// ---- PeerConnection ------------------------------------------------------------------------

PeerConnection::PeerConnection(std::shared_ptr<PeerConnectionImpl> impl)
    : impl_(std::move(impl))
{
}

PeerConnection::~PeerConnection()
{
    close();
}

void PeerConnection::setDelegate(PeerConnectionDelegate* delegate)
{
    impl_->delegate = delegate;
}

void PeerConnection::createOffer(const MediaConstraints& constraints, DescriptionHandler handler)
{
    impl_->create(true, constraints, std::move(handler));
}

void PeerConnection::createAnswer(const MediaConstraints& constraints, DescriptionHandler handler)
{
    impl_->create(false, constraints, std::move(handler));
}

void PeerConnection::setLocalDescription(const SessionDescription& description, CompletionHandler handler)
{
    impl_->setDescription(description, true, std::move(handler));
}

void PeerConnection::setRemoteDescription(const SessionDescription& description, CompletionHandler handler)
{
    impl_->setDescription(description, false, std::move(handler));
}

void PeerConnection::addIceCandidate(const IceCandidate& candidate, CompletionHandler handler)
{
    auto done = [handler](std::optional<WebRtcError> e) { postToMain([handler, e] { handler(e); }); };
    if (impl_->closed)
        return done(WebRtcError(WebRtcError::Kind::invalidState, "the peer connection is closed"));
    if (auto why = candidate.validationError(); !why.empty())
        return done(WebRtcError(WebRtcError::Kind::invalidArgument, "invalid ICE candidate: " + why));
    if (!impl_->remote)
        return done(
            WebRtcError(WebRtcError::Kind::invalidState, "ICE candidate before the remote description"));
    if (candidate.sdpMLineIndex() >= PeerConnectionImpl::mediaLines(*impl_->remote))
        return done(WebRtcError(WebRtcError::Kind::invalidArgument,
            "invalid ICE candidate: media line " + std::to_string(candidate.sdpMLineIndex())
                + " does not exist"));
    if (candidate.sdp().empty())
        return done(std::nullopt);
    std::string line = candidate.sdp();
    if (line.rfind("a=", 0) == 0)
        line = line.substr(2);
    g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", guint(candidate.sdpMLineIndex()), line.c_str());
    done(std::nullopt);
}

void PeerConnection::restartIce()
{
    if (impl_->closed)
        return;
    impl_->iceRestartPending = true;
    const WeakPc weak = impl_;
    postToMain([weak] {
        if (auto pc = weak.lock(); pc && !pc->closed && pc->delegate)
            pc->delegate->shouldNegotiate();
    });
}

bool PeerConnection::setBandwidthEstimate(
    std::optional<int64_t> minBps, std::optional<int64_t> currentBps, std::optional<int64_t> maxBps)
{
    const BandwidthSettings settings { minBps, currentBps, maxBps };
    if (impl_->closed || !isValid(settings))
        return false;
    impl_->bandwidth = settings;
    impl_->applyBandwidth(true);
    return true;
}

bool PeerConnection::setConfiguration(const Configuration& configuration)
{
    if (impl_->closed)
        return false;
    impl_->config = configuration;
    impl_->applyIceConfig();
    return true;
}

const Configuration& PeerConnection::configuration() const
{
    return impl_->config;
}

void PeerConnection::setLinkImpairment(const LinkImpairment& conditions)
{
    if (impl_->closed || !impl_->webrtc)
        return;
    impl_->impairer->attach(impl_->webrtc);
    impl_->impairer->set(conditions);
}

void PeerConnection::close()
{
    if (impl_->closed)
        return;
    // With an event loop the channel closes get their moment while it runs; without one (the
    // application is gone) close() waits for them itself.
    impl_->beginClose(true);
}

SignalingState PeerConnection::signalingState() const
{
    return impl_->signaling;
}
IceConnectionState PeerConnection::iceConnectionState() const
{
    return impl_->ice;
}
IceGatheringState PeerConnection::iceGatheringState() const
{
    return impl_->gathering;
}
PeerConnectionState PeerConnection::connectionState() const
{
    return impl_->connection;
}
std::optional<SessionDescription> PeerConnection::localDescription() const
{
    return impl_->local;
}
std::optional<SessionDescription> PeerConnection::remoteDescription() const
{
    return impl_->remote;
}
uint64_t PeerConnection::packetsReceived() const
{
    return impl_->iceCounters->packetsReceived.load();
}

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(
    const std::string& label, const DataChannelInit& init)
{
    if (impl_->closed)
        throw WebRtcError(WebRtcError::Kind::invalidState, "the peer connection is closed");
    if (init.maxRetransmits >= 0 && init.maxPacketLifeTime >= 0)
        throw WebRtcError(
            WebRtcError::Kind::invalidArgument, "maxRetransmits and maxPacketLifeTime exclude each other");
    if (init.negotiated && (init.channelId < 0 || init.channelId > 65534))
        throw WebRtcError(
            WebRtcError::Kind::invalidArgument, "a negotiated channel needs an id from 0 to 65534");
    GstStructure* opts = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, gboolean(init.ordered),
        "max-retransmits", G_TYPE_INT, init.maxRetransmits, "max-packet-lifetime", G_TYPE_INT,
        init.maxPacketLifeTime, "protocol", G_TYPE_STRING, init.protocol.c_str(), "negotiated",
        G_TYPE_BOOLEAN, gboolean(init.negotiated), nullptr);
    if (init.channelId >= 0)
        gst_structure_set(opts, "id", G_TYPE_INT, init.channelId, nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(impl_->webrtc, "create-data-channel", label.c_str(), opts, &channel);
    gst_structure_free(opts);
    if (!channel)
        throw WebRtcError(
            WebRtcError::Kind::operationFailed, "the data channel \"" + label + "\" was refused");
    auto dc = detail::wrapDataChannel(channel, impl_->webrtc);
    g_object_unref(channel);
    impl_->channels.push_back(dc);
    return dc;
}

std::shared_ptr<RtpTransceiver> PeerConnection::addTransceiver(MediaKind kind, const RtpTransceiverInit& init)
{
    if (impl_->closed)
        throw WebRtcError(WebRtcError::Kind::invalidState, "the peer connection is closed");
    auto e = std::make_unique<TransceiverEntry>();
    e->kind = kind;
    e->direction = init.direction;
    e->streamIds = init.streamIds;
    e->parameters.encodings = init.sendEncodings;
    e->encoderFactory = impl_->encoderFactory;
    e->codecs = detail::defaultCodecs(kind, impl_->encoderFactory.get(), impl_->decoderFactory.get());
    GstCaps* caps = detail::codecCaps(e->codecs, kind);
    GstWebRTCRTPTransceiver* t = nullptr;
    g_signal_emit_by_name(impl_->webrtc, "add-transceiver", toGst(init.direction), caps, &t);
    gst_caps_unref(caps);
    if (!t)
        throw WebRtcError(WebRtcError::Kind::operationFailed, "the transceiver was refused");
    e->transceiver = t;
    const int index = impl_->addEntry(std::move(e));
    return std::make_shared<RtpTransceiver>(impl_, index);
}

std::shared_ptr<RtpTransceiver> PeerConnection::addTransceiver(
    std::shared_ptr<MediaStreamTrack> track, const RtpTransceiverInit& init)
{
    if (impl_->closed)
        throw WebRtcError(WebRtcError::Kind::invalidState, "the peer connection is closed");
    if (!track)
        throw WebRtcError(WebRtcError::Kind::invalidArgument, "no track");
    auto e = std::make_unique<TransceiverEntry>();
    e->kind = track->kind();
    e->direction = init.direction;
    e->streamIds = init.streamIds;
    e->parameters.encodings = init.sendEncodings;
    if (e->parameters.encodings.empty())
        e->parameters.encodings.push_back({});
    e->encoderFactory = impl_->encoderFactory;
    e->codecs = detail::defaultCodecs(e->kind, impl_->encoderFactory.get(), nullptr);
    if (e->codecs.empty())
        throw WebRtcError(WebRtcError::Kind::unsupported, "no encoder for this kind of track");
    e->senderId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    e->bandwidth = impl_->bandwidth;
    // Attached before it is listed: pad-added reads the listed entries' transceivers on a
    // streaming thread.
    attachOrUndo(*e, [&] { e->attachSender(impl_->webrtc, track); });
    g_object_set(e->transceiver, "direction", toGst(init.direction), nullptr);
    TransceiverEntry* raw = e.get();
    const int index = impl_->addEntry(std::move(e));
    impl_->applyBandwidth(false); // one more sender shares the bounds
    if (impl_->connection == PeerConnectionState::connected)
        raw->setConnected(true);
    if (raw->kind == MediaKind::video)
        impl_->startRateTimer();
    return std::make_shared<RtpTransceiver>(impl_, index);
}

std::shared_ptr<RtpSender> PeerConnection::addTrack(
    std::shared_ptr<MediaStreamTrack> track, const std::vector<std::string>& streamIds)
{
    RtpTransceiverInit init;
    init.streamIds = streamIds;
    init.direction = RtpTransceiverDirection::sendRecv;
    return addTransceiver(std::move(track), init)->sender();
}

bool PeerConnection::removeTrack(const std::shared_ptr<RtpSender>& sender)
{
    if (!sender || impl_->closed)
        return false;
    auto transceivers = this->transceivers();
    for (auto& t : transceivers) {
        auto s = t->sender();
        if (s && s->senderId() == sender->senderId() && !sender->senderId().empty()) {
            s->setTrack(nullptr);
            t->setDirection(t->direction() == RtpTransceiverDirection::sendRecv
                    ? RtpTransceiverDirection::recvOnly
                    : RtpTransceiverDirection::inactive);
            const WeakPc weak = impl_;
            postToMain([weak] {
                if (auto pc = weak.lock(); pc && !pc->closed && pc->delegate)
                    pc->delegate->shouldNegotiate();
            });
            return true;
        }
    }
    return false;
}

std::shared_ptr<RtpSender> PeerConnection::addForwardedTrack(const std::shared_ptr<RtpReceiver>& source,
    const RtpTransceiverInit& init, const ForwardingOptions& options)
{
    if (impl_->closed)
        throw WebRtcError(WebRtcError::Kind::invalidState, "the peer connection is closed");
    auto owner = source ? source->owner().lock() : nullptr;
    TransceiverEntry* from = owner ? owner->entry(source->index()) : nullptr;
    if (!from || !from->receiveTee)
        throw WebRtcError(WebRtcError::Kind::invalidArgument, "the receiver has no media yet");
    auto e = std::make_unique<TransceiverEntry>();
    e->kind = from->kind;
    e->direction = init.direction;
    e->streamIds = init.streamIds;
    e->senderId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    attachOrUndo(*e, [&] { e->attachForward(impl_->webrtc, *from, options); });
    g_object_set(e->transceiver, "direction", toGst(init.direction), nullptr);
    const int index = impl_->addEntry(std::move(e));
    return std::make_shared<RtpSender>(impl_, index);
}

std::vector<std::shared_ptr<RtpTransceiver>> PeerConnection::transceivers() const
{
    std::vector<std::shared_ptr<RtpTransceiver>> out;
    size_t n;
    {
        std::lock_guard lock(impl_->mutex);
        n = impl_->entries.size();
    }
    for (size_t i = 0; i < n; ++i)
        out.push_back(std::make_shared<RtpTransceiver>(impl_, int(i)));
    return out;
}

std::vector<std::shared_ptr<RtpSender>> PeerConnection::senders() const
{
    std::vector<std::shared_ptr<RtpSender>> out;
    for (auto& t : transceivers())
        if (auto s = t->sender())
            out.push_back(s);
    return out;
}

std::vector<std::shared_ptr<RtpReceiver>> PeerConnection::receivers() const
{
    std::vector<std::shared_ptr<RtpReceiver>> out;
    for (auto& t : transceivers())
        if (auto r = t->receiver())
            out.push_back(r);
    return out;
}

void PeerConnection::statistics(std::function<void(StatisticsReport)> handler)
{
    impl_->collectStats(std::move(handler));
}

namespace {

// Keeps the entries of `report` that belong to the RTP streams with `ssrcs`, and what they refer to.
StatisticsReport filterBySsrc(const StatisticsReport& report, const std::set<uint64_t>& ssrcs)
{
    StatisticsReport out;
    out.timestamp_us = report.timestamp_us;
    std::set<std::string> wanted;
    for (const auto& [id, s] : report.statistics) {
        auto ssrc = s.number("ssrc");
        if (ssrc && ssrcs.count(uint64_t(*ssrc)))
            wanted.insert(id);
    }
    for (int round = 0; round < 3; ++round) {
        std::set<std::string> more;
        for (const auto& id : wanted) {
            auto it = report.statistics.find(id);
            if (it == report.statistics.end())
                continue;
            for (const char* key : { "codecId", "transportId", "remoteId", "localId", "mediaSourceId",
                     "selectedCandidatePairId", "localCandidateId", "remoteCandidateId" })
                if (auto ref = it->second.text(key))
                    more.insert(*ref);
        }
        wanted.insert(more.begin(), more.end());
    }
    for (const auto& [id, s] : report.statistics)
        if (wanted.count(id) || s.type == "candidate-pair")
            out.statistics.emplace(id, s);
    return out;
}

} // namespace

void PeerConnection::statistics(
    const std::shared_ptr<RtpSender>& sender, std::function<void(StatisticsReport)> handler)
{
    std::set<uint64_t> ssrcs;
    for (auto& t : transceivers())
        if (auto s = t->sender(); s && sender && s->senderId() == sender->senderId())
            for (auto& e : s->parameters().encodings)
                if (e.ssrc)
                    ssrcs.insert(*e.ssrc);
    impl_->collectStats([ssrcs, handler](StatisticsReport r) { handler(filterBySsrc(r, ssrcs)); });
}

void PeerConnection::statistics(
    const std::shared_ptr<RtpReceiver>& receiver, std::function<void(StatisticsReport)> handler)
{
    std::set<uint64_t> ssrcs;
    if (receiver)
        if (TransceiverEntry* e = impl_->entry(receiver->index()); e && e->receiveSsrc)
            ssrcs.insert(*e->receiveSsrc);
    impl_->collectStats([ssrcs, handler](StatisticsReport r) { handler(filterBySsrc(r, ssrcs)); });
}

// ---- senders, receivers, transceivers ------------------------------------------------------

namespace {

std::shared_ptr<FrameTransformSlot> frameTransformSlot(
    const std::weak_ptr<PeerConnectionImpl>& owner, int index, bool sending)
{
    auto pc = owner.lock();
    TransceiverEntry* e = pc ? pc->entry(index) : nullptr;
    if (!e)
        return nullptr;
    return sending ? e->sendTransform : e->receiveTransform;
}

} // namespace

RtpSender::RtpSender(std::weak_ptr<PeerConnectionImpl> pc, int index)
    : pc_(std::move(pc))
    , index_(index)
{
}

std::string RtpSender::senderId() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    return e ? e->senderId : std::string();
}

std::shared_ptr<MediaStreamTrack> RtpSender::track() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    return e ? e->sentTrack() : nullptr;
}

bool RtpSender::setTrack(std::shared_ptr<MediaStreamTrack> track)
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    if (!e || pc->closed)
        return false;
    return e->replaceTrack(std::move(track));
}

RtpParameters RtpSender::parameters() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    return e ? e->currentParameters() : RtpParameters {};
}

void RtpSender::setParameters(const RtpParameters& parameters)
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    if (!e || pc->closed)
        throw WebRtcError(WebRtcError::Kind::invalidState, "the sender is gone");
    e->setParameters(parameters);
}

std::vector<std::string> RtpSender::streamIds() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    return e ? e->streamIds : std::vector<std::string> {};
}

bool RtpSender::setFrameTransformer(std::shared_ptr<FrameTransformer> transformer)
{
    auto slot = frameTransformSlot(pc_, index_, true);
    if (slot)
        slot->set(std::move(transformer));
    return bool(slot);
}

std::shared_ptr<FrameTransformer> RtpSender::frameTransformer() const
{
    auto slot = frameTransformSlot(pc_, index_, true);
    return slot ? slot->get() : nullptr;
}

RtpReceiver::RtpReceiver(std::weak_ptr<PeerConnectionImpl> pc, int index)
    : pc_(std::move(pc))
    , index_(index)
{
}

std::string RtpReceiver::receiverId() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    return e ? e->receiverId() : std::string();
}

std::vector<std::string> RtpReceiver::streamIds() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    return e ? e->announcedStreams().streamIds : std::vector<std::string> {};
}

std::shared_ptr<MediaStreamTrack> RtpReceiver::track() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    return e ? e->remoteTrack() : nullptr;
}

void RtpReceiver::requestKeyFrame(bool fullIntraRequest)
{
    auto pc = pc_.lock();
    if (TransceiverEntry* e = pc ? pc->entry(index_) : nullptr)
        e->requestKeyFrame(fullIntraRequest);
}

bool RtpReceiver::setFrameTransformer(std::shared_ptr<FrameTransformer> transformer)
{
    auto slot = frameTransformSlot(pc_, index_, false);
    if (slot)
        slot->set(std::move(transformer));
    return bool(slot);
}

std::shared_ptr<FrameTransformer> RtpReceiver::frameTransformer() const
{
    auto slot = frameTransformSlot(pc_, index_, false);
    return slot ? slot->get() : nullptr;
}

RtpTransceiver::RtpTransceiver(std::weak_ptr<PeerConnectionImpl> pc, int index)
    : pc_(std::move(pc))
    , index_(index)
{
}

MediaKind RtpTransceiver::mediaType() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    return e ? e->kind : MediaKind::video;
}

std::optional<std::string> RtpTransceiver::mid() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    if (!e || !e->transceiver)
        return std::nullopt;
    gchar* mid = nullptr;
    g_object_get(e->transceiver, "mid", &mid, nullptr);
    std::optional<std::string> r;
    if (mid)
        r = mid;
    g_free(mid);
    return r;
}

RtpTransceiverDirection RtpTransceiver::direction() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    return e ? e->direction : RtpTransceiverDirection::stopped;
}

std::optional<RtpTransceiverDirection> RtpTransceiver::currentDirection() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    if (!e || !e->transceiver)
        return std::nullopt;
    GstWebRTCRTPTransceiverDirection d;
    g_object_get(e->transceiver, "current-direction", &d, nullptr);
    return fromGst(d);
}

void RtpTransceiver::setDirection(RtpTransceiverDirection direction)
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    if (!e || !e->transceiver)
        return;
    e->direction = direction;
    g_object_set(e->transceiver, "direction", toGst(direction), nullptr);
}

std::shared_ptr<RtpSender> RtpTransceiver::sender() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    if (!e || e->senderId.empty())
        return nullptr;
    return std::make_shared<RtpSender>(pc_, index_);
}

std::shared_ptr<RtpReceiver> RtpTransceiver::receiver() const
{
    auto pc = pc_.lock();
    if (!pc || !pc->entry(index_))
        return nullptr;
    return std::make_shared<RtpReceiver>(pc_, index_);
}

void RtpTransceiver::setCodecPreferences(const std::vector<RtpCodecCapability>& codecs)
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    if (!e || !e->transceiver)
        throw WebRtcError(WebRtcError::Kind::invalidState, "the transceiver is gone");
    e->setCodecPreferences(codecs, pc->encoderFactory.get(), pc->decoderFactory.get());
}

std::vector<RtpCodecCapability> RtpTransceiver::codecPreferences() const
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    return e ? e->codecs : std::vector<RtpCodecCapability> {};
}

void RtpTransceiver::stop()
{
    auto pc = pc_.lock();
    TransceiverEntry* e = pc ? pc->entry(index_) : nullptr;
    if (!e)
        return;
    e->replaceTrack(nullptr);
    e->direction = RtpTransceiverDirection::stopped;
    if (e->transceiver)
        g_object_set(e->transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
}

// ---- factory -------------------------------------------------------------------------------

PeerConnectionFactory::PeerConnectionFactory(std::shared_ptr<VideoEncoderFactory> encoderFactory,
    std::shared_ptr<VideoDecoderFactory> decoderFactory, std::shared_ptr<AudioDeviceModule> audioDeviceModule)
    : encoderFactory_(
        encoderFactory ? std::move(encoderFactory) : std::make_shared<DefaultVideoEncoderFactory>())
    , decoderFactory_(
          decoderFactory ? std::move(decoderFactory) : std::make_shared<DefaultVideoDecoderFactory>())
    , audioDeviceModule_(std::move(audioDeviceModule))
{
    initialize();
}

namespace {

// Every connection that may still hold media-stack objects, for the runtime's shutdown.
std::mutex liveMutex;
std::vector<std::weak_ptr<PeerConnectionImpl>> liveConnections;

void registerLive(const std::shared_ptr<PeerConnectionImpl>& impl)
{
    std::lock_guard lock(liveMutex);
    std::erase_if(liveConnections, [](const auto& w) { return w.expired(); });
    liveConnections.push_back(impl);
}

} // namespace

namespace detail {

void shutdownPeerConnections()
{
    std::vector<std::weak_ptr<PeerConnectionImpl>> all;
    {
        std::lock_guard lock(liveMutex);
        all.swap(liveConnections);
    }
    std::vector<std::shared_ptr<PeerConnectionImpl>> live;
    for (const auto& weak : all)
        if (auto impl = weak.lock())
            live.push_back(std::move(impl));
    // Every channel close goes out first, so that the connections share one grace period.
    for (const auto& impl : live)
        impl->markClosed();
    for (const auto& impl : live)
        impl->beginClose(false);
}

} // namespace detail

std::unique_ptr<PeerConnection> PeerConnectionFactory::createPeerConnection(
    const Configuration& configuration, const MediaConstraints&, PeerConnectionDelegate* delegate)
{
    initialize();
    auto impl = std::make_shared<PeerConnectionImpl>();
    impl->encoderFactory = encoderFactory_;
    impl->decoderFactory = decoderFactory_;
    impl->config = configuration;
    impl->delegate = delegate;
    impl->webrtc = GST_ELEMENT(gst_object_ref_sink(detail::makeElement("webrtcbin")));
    impl->applyIceConfig();
    impl->connectSignals();
    detail::countIcePackets(impl->webrtc, impl->iceCounters);
    // Before the receive queues' own probe, which hands every packet on itself.
    detail::SignalledStreams::install(impl->webrtc, impl->signalled);
    detail::keepReceivingWhateverStreamsAnswer(impl->webrtc);
    detail::keepSctpAssociationUnique(impl->webrtc);
    if (configuration.rtcpIntervalMs)
        detail::setRtcpInterval(impl->webrtc, std::chrono::milliseconds(*configuration.rtcpIntervalMs));
    if (!gst_bin_add(GST_BIN(detail::sharedPipeline()), impl->webrtc))
        throw WebRtcError(
            WebRtcError::Kind::operationFailed, "the peer connection could not join the pipeline");
    if (!gst_element_sync_state_with_parent(impl->webrtc))
        throw WebRtcError(WebRtcError::Kind::operationFailed, "the peer connection did not start");
    registerLive(impl);
    return std::make_unique<PeerConnection>(impl);
}

std::shared_ptr<VideoSource> PeerConnectionFactory::createVideoSource(bool isScreencast) const
{
    return std::make_shared<VideoSource>(isScreencast);
}

std::shared_ptr<VideoTrack> PeerConnectionFactory::createVideoTrack(
    std::shared_ptr<VideoSource> source, std::string trackId) const
{
    if (trackId.empty())
        trackId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    return std::make_shared<VideoTrack>(std::move(trackId), std::move(source));
}

std::shared_ptr<AudioSource> PeerConnectionFactory::createAudioSource() const
{
    return std::make_shared<AudioSource>();
}

std::shared_ptr<AudioTrack> PeerConnectionFactory::createAudioTrack(
    std::shared_ptr<AudioSource> source, std::string trackId) const
{
    if (trackId.empty())
        trackId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    return std::make_shared<AudioTrack>(std::move(trackId), std::move(source));
}

RtpCapabilities PeerConnectionFactory::rtpSenderCapabilities(MediaKind kind) const
{
    return { detail::defaultCodecs(kind, encoderFactory_.get(), nullptr) };
}

RtpCapabilities PeerConnectionFactory::rtpReceiverCapabilities(MediaKind kind) const
{
    return { detail::defaultCodecs(kind, nullptr, decoderFactory_.get()) };
}

} // namespace kovra::webrtc
