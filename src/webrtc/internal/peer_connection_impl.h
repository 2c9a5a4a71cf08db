// The state behind a PeerConnection and the helpers its implementation files share; private to
// the webrtc layer.
#pragma once

#include "webrtc/bandwidth_estimator.h"
#include "webrtc/internal/data_channel_impl.h"
#include "webrtc/internal/forward_error_correction.h"
#include "webrtc/internal/gst_glue.h"
#include "webrtc/internal/ice_counters.h"
#include "webrtc/internal/link_impairment.h"
#include "webrtc/internal/loss_repair.h"
#include "webrtc/internal/media_streams.h"
#include "webrtc/internal/payload_type_meanings.h"
#include "webrtc/internal/receive_isolation.h"
#include "webrtc/internal/received_totals.h"
#include "webrtc/internal/sctp_association.h"
#include "webrtc/internal/signalled_streams.h"
#include "webrtc/internal/socket_buffers.h"
#include "webrtc/peer_connection.h"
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

struct PeerConnectionImpl : std::enable_shared_from_this<PeerConnectionImpl> {
    std::shared_ptr<VideoEncoderFactory> encoderFactory;
    std::shared_ptr<VideoDecoderFactory> decoderFactory;
    Configuration config;
    PeerConnectionDelegate* delegate = nullptr;
    GstElement* webrtc = nullptr;
    // The count of the factory's connections whose elements are up; this one leaves it at teardown.
    std::shared_ptr<std::atomic<int>> connectionsUp;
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
    /// The last remote description handed to webrtcbin (applied or on its way), main thread.
    std::string handedRemoteSdp;

    // Entries are added on the main thread and, for transceivers the remote offer creates, in
    // pad-added on a streaming thread: the vector is guarded; entries are never removed before close.
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<TransceiverEntry>> entries;
    std::vector<std::shared_ptr<DataChannel>> channels;
    std::shared_ptr<DataChannel> dataSectionKeeper; // also in `channels`, never handed out
    const std::shared_ptr<detail::IcePacketCounters> iceCounters
        = std::make_shared<detail::IcePacketCounters>();
    // RTP of streams the remote description does not announce stays out of the sessions.
    const std::shared_ptr<detail::SignalledStreams> signalled = std::make_shared<detail::SignalledStreams>();
    const std::shared_ptr<detail::RepairStreams> repairStreams = std::make_shared<detail::RepairStreams>();
    const std::shared_ptr<detail::ParityStreams> parityStreams = std::make_shared<detail::ParityStreams>();
    // What each payload type has meant in the descriptions so far: our offers keep it (main thread).
    detail::PayloadTypeMeanings payloadTypes;
    const std::shared_ptr<detail::ReportBlockBook> reportBlocks = std::make_shared<detail::ReportBlockBook>();
    // What the RTP sessions counted of received streams they have since dropped.
    const std::shared_ptr<detail::ReceivedTotals> receivedTotals = std::make_shared<detail::ReceivedTotals>();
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

    // The RTX stream of every sent video stream, known before its first packet.
    void announceRetransmissionStreams()
    {
        std::map<uint32_t, uint32_t> rtxBySsrc;
        {
            std::lock_guard lock(mutex);
            for (auto& e : entries)
                if (e->sendSsrc && e->rtxSsrc)
                    rtxBySsrc[e->sendSsrc] = e->rtxSsrc;
        }
        repairStreams->setRetransmissionStreams(std::move(rtxBySsrc));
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
        // Nothing the peer still sends (its answer to the channels just closed) goes on into the
        // elements while they are taken down.
        if (webrtc)
            detail::stopReceiving(webrtc);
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
            if (connectionsUp)
                --*connectionsUp;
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

/// A weak handle to the connection, for signal and timer callbacks that may outlive it.
using WeakPc = detail::SignalData<std::weak_ptr<PeerConnectionImpl>>;

namespace detail {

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

GstWebRTCRTPTransceiverDirection toGst(RtpTransceiverDirection d);
std::optional<RtpTransceiverDirection> fromGst(GstWebRTCRTPTransceiverDirection d);
/// The error text of a settled promise ("" when it replied without one).
std::string replyError(GstPromise* promise, GstPromiseResult result);

/// A promise whose reply (or error) is handed to `fn(error, reply)` on the main thread.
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

} // namespace detail

using detail::attachOrUndo;
using detail::fromGst;
using detail::promiseOnMain;
using detail::replyError;
using detail::toGst;

} // namespace kovra::webrtc
