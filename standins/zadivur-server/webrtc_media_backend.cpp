#include "webrtc_media_backend.h"

#include "key_frame_spacing.h"
#include "node_candidates.h"
#include "sdp_sections.h"
#include "server_log.h"
#include "webrtc/peer_connection.h"
#include "webrtc/runtime.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QTimer>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <malloc.h>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace kovra::zadivur_server {

using namespace kovra::webrtc;

namespace {
// Past a closed connection's teardown (its channels get 200 ms to close).
constexpr std::chrono::milliseconds kReleaseDelay { 1000 };
// Past the last of a burst of departures, `MediaSettings::quietReleaseSpacing` apart: a
// connection's last threads free what they held after the first trim.
constexpr int kQuietPasses = 3;

/// The resident memory of this process in KiB (0 when unreadable).
long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}
} // namespace

/// One server-side peer connection. Main-thread object.
class WebRtcMediaPeer : public MediaPeer, public PeerConnectionDelegate {
public:
    WebRtcMediaPeer(WebRtcMediaBackend& backend, PeerRole role, MediaPeerEvents events)
        : backend_(backend)
        , role_(role)
        , events_(std::move(events))
        , alive_(std::make_shared<bool>(true))
    {
        Configuration config;
        const QHostAddress node(QString::fromStdString(backend.settings_.nodeIp));
        config.loopbackOnly = node.isLoopback();
        nodeIpIsLocal_ = QNetworkInterface::allAddresses().contains(node);
        config.tcpCandidates = !config.loopbackOnly;
        config.decodeReceivedMedia = false;
        config.parityPercent = backend.settings_.parityPercent;
        config.retransmission = backend.settings_.retransmission;
        // Receiver reports about every second, as publishers' bandwidth estimates expect.
        config.rtcpIntervalMs = 1000;
        config.jitterBufferLatencyMs = 0;
        if (backend.settings_.playoutDelay && backend.settings_.playoutDelay->enabled())
            config.jitterBufferLatencyMs = int(backend.settings_.playoutDelay->min());
        pc_ = backend.factory_->createPeerConnection(config, {}, this);
    }

    ~WebRtcMediaPeer() override
    {
        *alive_ = false;
        if (pc_) {
            pc_->setDelegate(nullptr);
            pc_->close();
        }
        backend_.peerGone(this);
    }

    void answerOffer(const std::string& offerSdp, std::function<void(std::string)> done) override
    {
        // One offer at a time: a client may offer again before its last offer was answered (a
        // track taken down and another published at once), and the media stack answers whichever
        // offer it holds when the answer is made, so overlapping answers leave the newest offer
        // unanswered. The newest waiting offer is answered once the one in hand is; an offer it
        // replaced is not (the client takes the answer to its latest offer only).
        waitingOffer_ = WaitingOffer { offerSdp, std::move(done) };
        if (!answering_)
            answerNextOffer();
    }

    void answerNextOffer()
    {
        answering_ = waitingOffer_.has_value();
        if (!answering_)
            return;
        WaitingOffer next = std::move(*waitingOffer_);
        waitingOffer_.reset();
        std::weak_ptr<bool> alive = alive_;
        // Called once whatever the outcome: the next waiting offer goes on.
        auto settled = [this, alive] {
            if (auto a = alive.lock(); a && *a)
                answerNextOffer();
        };
        const std::string offerSdp = next.sdp;
        auto done = std::move(next.done);
        pc_->setRemoteDescription(
            SessionDescription(SdpType::offer, offerSdp), [this, alive, offerSdp, done, settled](auto err) {
                if (!alive.lock() || !*alive.lock())
                    return;
                if (err) {
                    logLine(std::string("media: remote offer refused: ") + err->what());
                    settled();
                    return;
                }
                haveRemote_ = true;
                flushCandidates();
                pc_->createAnswer({}, [this, alive, offerSdp, done, settled](auto answer, auto err2) {
                    if (!alive.lock() || !*alive.lock())
                        return;
                    if (!answer) {
                        logLine(std::string("media: answer failed: ") + (err2 ? err2->what() : "?"));
                        settled();
                        return;
                    }
                    // The receiving side sends transport-wide feedback, and no REMB: the answer says so.
                    setLocalAndReport(SessionDescription(SdpType::answer,
                                          withOneFingerprint(withAnsweredFeedback(offerSdp, answer->sdp()))),
                        done, settled);
                });
            });
    }

    void createOffer(bool iceRestart, std::function<void(std::string)> done) override
    {
        MediaConstraints constraints;
        if (iceRestart)
            constraints.mandatory[kMediaConstraintsIceRestart] = kMediaConstraintsValueTrue;
        std::weak_ptr<bool> alive = alive_;
        pc_->createOffer(constraints, [this, alive, done](auto offer, auto err) {
            if (!alive.lock() || !*alive.lock())
                return;
            if (!offer) {
                logLine(std::string("media: offer failed: ") + (err ? err->what() : "?"));
                return;
            }
            setLocalAndReport(SessionDescription(SdpType::offer, withOneFingerprint(offer->sdp())), done);
        });
    }

    void applyAnswer(const std::string& answerSdp) override
    {
        // Said once a connection: whether its subscriber takes the resending of lost video packets.
        const auto sections = parseSdpSections(answerSdp);
        const auto resending = std::count_if(sections.begin(), sections.end(), [](const SdpSection& s) {
            return s.kind == "video" && !s.rejected()
                && std::find(s.codecs.begin(), s.codecs.end(), "RTX") != s.codecs.end();
        });
        if (resending > 0 && !std::exchange(answerResends_, true))
            logLine("media: the subscriber's answer takes RTX for lost video packets ("
                + std::to_string(resending) + " sections)");
        std::weak_ptr<bool> alive = alive_;
        pc_->setRemoteDescription(SessionDescription(SdpType::answer, answerSdp), [this, alive](auto err) {
            if (!alive.lock() || !*alive.lock())
                return;
            if (err) {
                logLine(std::string("media: remote answer refused: ") + err->what());
                return;
            }
            haveRemote_ = true;
            flushCandidates();
            startForwardedTracks();
        });
    }

    void addRemoteCandidate(const std::string& candidateInitJson) override
    {
        // Candidates sent before any description would otherwise be kept without limit.
        if (candidateInitJson.size() > kMaxCandidateBytes
            || (!haveRemote_ && candidates_.size() >= kMaxQueuedCandidates)) {
            if (!std::exchange(candidatesDropped_, true))
                logLine("media: remote candidates dropped (oversized, or too many before a description)");
            return;
        }
        auto j = nlohmann::json::parse(candidateInitJson, nullptr, false);
        if (!j.is_object() || !j.contains("candidate") || !j["candidate"].is_string()) {
            logLine("media: malformed remote candidate ignored");
            return;
        }
        std::optional<std::string> mid;
        if (j.contains("sdpMid") && j["sdpMid"].is_string())
            mid = j["sdpMid"].get<std::string>();
        int index = j.contains("sdpMLineIndex") && j["sdpMLineIndex"].is_number_integer()
            ? j["sdpMLineIndex"].get<int>()
            : 0;
        candidates_.emplace_back(j["candidate"].get<std::string>(), index, mid);
        if (haveRemote_)
            flushCandidates();
    }

    size_t queuedRemoteCandidates() const override { return candidates_.size(); }

    bool addForwardedTrack(const ForwardedTrack& track) override
    {
        removeForwardedTrack(track.trackSid);
        if (attach(track))
            return true;
        // Attached once the publisher's packets on that section arrive (onSourceReady): said here,
        // so that a subscription that never gets its media shows in the log.
        logLine("media: track " + track.trackSid + " waits for the media of section " + track.sourceMid
            + " of " + track.publisherSid);
        pending_.push_back(track);
        return false;
    }

    void removeForwardedTrack(const std::string& trackSid) override
    {
        std::erase_if(pending_, [&](const ForwardedTrack& t) { return t.trackSid == trackSid; });
        auto it = senders_.find(trackSid);
        if (it == senders_.end())
            return;
        try {
            pc_->removeTrack(it->second.sender);
        } catch (const std::exception& e) {
            logLine(std::string("media: removing a forwarded track failed: ") + e.what());
        }
        senders_.erase(it);
    }

    void setForwardingEnabled(const std::string& trackSid, bool enabled) override
    {
        // A paused track sends nothing (its encoding inactive); resuming asks the publisher for a
        // key frame so that the subscriber can decode at once. A track not attached yet is paused
        // once it is.
        if (enabled)
            pausedTracks_.erase(trackSid);
        else
            pausedTracks_.insert(trackSid);
        auto it = senders_.find(trackSid);
        if (it == senders_.end() || it->second.enabled == enabled)
            return;
        it->second.enabled = enabled;
        applyActive(it->second);
        if (enabled)
            askKeyFrame(it->second);
    }

    void selectVideoLayer(const std::string& trackSid, zadivur::VideoQuality quality) override
    {
        auto it = senders_.find(trackSid);
        if (it != senders_.end())
            it->second.layer = quality;
    }

    void requestKeyFrames() override
    {
        for (auto& [trackSid, f] : senders_)
            askKeyFrame(f);
    }

    /// Asks the publisher of a source section for a key frame, spaced by the backend's interval.
    void keyFrameWanted(const std::string& mid)
    {
        auto r = receivers_.find(mid);
        if (r == receivers_.end())
            return;
        auto [it, added] = keySpacing_.try_emplace(mid, backend_.settings_.keyFrameRequestInterval);
        auto delay = it->second.request(KeyFrameSpacing::Clock::now());
        if (!delay)
            return;
        std::weak_ptr<bool> alive = alive_;
        QTimer::singleShot(*delay, [this, alive, mid] {
            if (auto a = alive.lock(); !a || !*a)
                return;
            auto r = receivers_.find(mid);
            auto spacing = keySpacing_.find(mid);
            if (r == receivers_.end() || spacing == keySpacing_.end())
                return;
            spacing->second.sent(KeyFrameSpacing::Clock::now());
            r->second->requestKeyFrame(false);
        });
    }

    void openDataChannels() override
    {
        try {
            reliableOut_ = pc_->createDataChannel("_reliable", DataChannelInit {});
            DataChannelInit lossy;
            lossy.ordered = false;
            lossy.maxRetransmits = 0;
            lossyOut_ = pc_->createDataChannel("_lossy", lossy);
            observe(reliableOut_);
            observe(lossyOut_);
        } catch (const std::exception& e) {
            logLine(std::string("media: data channels failed: ") + e.what());
        }
    }

    void sendData(bool reliable, const QByteArray& bytes) override
    {
        auto& ch = reliable ? reliableOut_ : lossyOut_;
        if (reliable && ch && ch->readyState() == DataChannelState::connecting) {
            // Held until the channel opens (bounded): reliable data must not be lost to timing.
            if (heldReliable_.size() < kMaxHeldReliable)
                heldReliable_.push_back(bytes);
            else
                logLine("media: reliable data dropped, channel not open yet");
            return;
        }
        if (!ch || ch->readyState() != DataChannelState::open)
            return;
        // The channel reads open before its open notice reaches this thread: what was held goes
        // first, or the receiver would see newer sequence numbers ahead of older ones.
        if (reliable)
            sendHeldReliable();
        transmit(*ch, bytes);
    }

    void sendHeldReliable()
    {
        for (const auto& held : std::exchange(heldReliable_, {}))
            transmit(*reliableOut_, held);
    }

    static void transmit(DataChannel& channel, const QByteArray& bytes)
    {
        DataBuffer b;
        b.data.assign(bytes.begin(), bytes.end());
        b.isBinary = true;
        if (!channel.sendData(b))
            logLine("media: data message of " + std::to_string(bytes.size()) + " bytes not sent");
    }

    void setLinkConditions(const LinkConditions& conditions) override
    {
        LinkImpairment impairment;
        impairment.delay = conditions.delay;
        impairment.lossFraction = std::clamp(conditions.lossPercent, 0, 100) / 100.0;
        impairment.rateBps = std::max<int64_t>(0, conditions.rateKbps) * 1000;
        if (pc_)
            pc_->setLinkImpairment(impairment);
    }

    void close() override
    {
        if (pc_)
            pc_->close();
    }

    // PeerConnectionDelegate
    void didGenerateIceCandidate(const IceCandidate& c) override
    {
        if (!events_.localCandidate)
            return;
        std::string line = c.sdp();
        if (line.rfind("a=", 0) == 0)
            line = line.substr(2);
        auto announced = candidateForNodeIp(line, backend_.settings_.nodeIp, nodeIpIsLocal_);
        if (!announced)
            return;
        line = *announced;
        nlohmann::json j { { "candidate", line }, { "sdpMLineIndex", c.sdpMLineIndex() } };
        if (c.sdpMid())
            j["sdpMid"] = *c.sdpMid();
        events_.localCandidate(j.dump());
    }

    void didChangeConnectionState(PeerConnectionState state) override
    {
        connected_ = state == PeerConnectionState::connected;
        if (connected_)
            startForwardedTracks();
        if (state == PeerConnectionState::connected && events_.connectionChanged)
            events_.connectionChanged(true);
        else if ((state == PeerConnectionState::failed || state == PeerConnectionState::closed)
            && events_.connectionChanged)
            events_.connectionChanged(false);
    }

    void didOpenDataChannel(std::shared_ptr<DataChannel> channel) override
    {
        incoming_.push_back(channel);
        observe(channel);
    }

    void didAddReceiver(std::shared_ptr<RtpReceiver> receiver, const std::vector<std::string>&) override
    {
        std::string mid;
        for (const auto& t : pc_->transceivers()) {
            auto r = t->receiver();
            if (r && r->index() == receiver->index() && t->mid())
                mid = *t->mid();
        }
        if (mid.empty()) {
            logLine("media: received a track on a section without mid");
            return;
        }
        receivers_[mid] = receiver;
        logLine("media: receiving section " + mid);
        backend_.sourceReady(this, mid);
    }

    /// Attaches pending tracks whose source now has media.
    void onSourceReady(WebRtcMediaPeer* source, const std::string& mid)
    {
        std::vector<ForwardedTrack> ready;
        for (const auto& t : pending_)
            if (t.source == source && t.sourceMid == mid)
                ready.push_back(t);
        for (const auto& t : ready) {
            std::erase_if(pending_, [&](const ForwardedTrack& p) { return p.trackSid == t.trackSid; });
            const bool attached = attach(t);
            logLine("media: track " + t.trackSid + (attached ? " forwarded" : " NOT forwarded")
                + " now that section " + mid + " has media");
            if (attached && events_.forwardedTrackAttached)
                events_.forwardedTrackAttached(t.type);
        }
    }

    void forgetSource(WebRtcMediaPeer* source)
    {
        for (auto& [trackSid, f] : senders_)
            if (f.sourcePeer == source)
                f.sourcePeer = nullptr;
        std::erase_if(pending_, [&](const ForwardedTrack& t) { return t.source == source; });
    }

private:
    struct ForwardSender {
        std::shared_ptr<RtpSender> sender;
        std::string msid;
        WebRtcMediaPeer* sourcePeer = nullptr; // cleared when that peer goes
        std::string sourceMid;
        bool started = false; // a key frame was asked once this peer could receive it
        bool enabled = true;
        zadivur::VideoQuality layer = zadivur::HIGH;
    };

    void applyActive(const ForwardSender& f)
    {
        try {
            auto parameters = f.sender->parameters();
            for (auto& encoding : parameters.encodings)
                encoding.isActive = f.enabled;
            f.sender->setParameters(parameters);
        } catch (const std::exception& e) {
            logLine(std::string("media: pausing a forwarded track failed: ") + e.what());
        }
    }

    void askKeyFrame(const ForwardSender& f)
    {
        if (f.sourcePeer)
            f.sourcePeer->keyFrameWanted(f.sourceMid);
    }

    /// Tracks added since the last call start from a key frame asked now that this peer is
    /// connected and negotiated: one asked when the track was attached arrives before the
    /// subscriber can receive it. Asked twice, as the media layer drops a request that follows
    /// another one closely.
    void startForwardedTracks()
    {
        if (!connected_)
            return;
        for (auto& [trackSid, f] : senders_) {
            if (f.started)
                continue;
            f.started = true;
            askKeyFrame(f);
            const std::string sid = trackSid;
            std::weak_ptr<bool> alive = alive_;
            QTimer::singleShot(kSecondKeyFrameAskMs, [this, alive, sid] {
                if (auto a = alive.lock(); !a || !*a)
                    return;
                if (auto it = senders_.find(sid); it != senders_.end())
                    askKeyFrame(it->second);
            });
        }
    }

    bool attach(const ForwardedTrack& track)
    {
        auto* source = dynamic_cast<WebRtcMediaPeer*>(track.source);
        if (!source)
            return false;
        auto r = source->receivers_.find(track.sourceMid);
        if (r == source->receivers_.end())
            return false;
        try {
            const std::string msid = track.publisherSid + "|" + track.trackSid;
            ForwardingOptions options;
            options.keyFrameRequestInterval = backend_.settings_.keyFrameRequestInterval;
            // Offers and answers name the track by its sid: offers carry the layer's msid as written.
            options.trackId = track.trackSid;
            // Every key frame this subscriber needs is asked through the source's spacing, shared
            // with the requests of its other subscribers. The hook may outlive either peer.
            std::weak_ptr<bool> sourceAlive = source->alive_;
            const std::string mid = track.sourceMid;
            options.requestKeyFrame = [sourceAlive, source, mid] {
                if (auto a = sourceAlive.lock(); a && *a)
                    source->keyFrameWanted(mid);
            };
            auto sender = pc_->addForwardedTrack(
                r->second, { RtpTransceiverDirection::sendOnly, { msid }, {} }, options);
            auto& f = senders_[track.trackSid];
            f = { sender, msid + " " + track.trackSid, source, track.sourceMid };
            if (pausedTracks_.count(track.trackSid)) {
                f.enabled = false;
                applyActive(f);
            }
            return true;
        } catch (const std::exception& e) {
            logLine(std::string("media: forwarding failed: ") + e.what());
            return false;
        }
    }

    /// Sets `description` here and hands its text, as sent, to `done`; `settled` runs after
    /// either outcome.
    void setLocalAndReport(const SessionDescription& description, std::function<void(std::string)> done,
        std::function<void()> settled = {})
    {
        std::weak_ptr<bool> alive = alive_;
        pc_->setLocalDescription(description, [this, alive, description, done, settled](auto err) {
            if (!alive.lock() || !*alive.lock())
                return;
            if (err) {
                logLine(std::string("media: local description refused: ") + err->what());
                if (settled)
                    settled();
                return;
            }
            // Forwarded sections carry "<participant sid>|<track sid> <track sid>" on the wire.
            std::map<std::string, std::string> msids;
            for (const auto& t : pc_->transceivers()) {
                auto s = t->sender();
                if (!s || !t->mid())
                    continue;
                for (const auto& [trackSid, f] : senders_)
                    if (f.sender && f.sender->senderId() == s->senderId())
                        msids[*t->mid()] = f.msid;
            }
            done(rewriteMsids(description.sdp(), msids));
            if (description.type() == SdpType::answer)
                startForwardedTracks();
            if (settled)
                settled();
        });
    }

    void flushCandidates()
    {
        while (!candidates_.empty()) {
            IceCandidate c = candidates_.front();
            candidates_.pop_front();
            pc_->addIceCandidate(c, [](auto err) {
                if (err)
                    logLine(std::string("media: remote candidate refused: ") + err->what());
            });
        }
    }

    void observe(const std::shared_ptr<DataChannel>& channel)
    {
        const bool reliable = channel->label() == "_reliable";
        std::weak_ptr<bool> alive = alive_;
        DataChannel::Observer o;
        if (channel == reliableOut_)
            o.stateChanged = [this, alive](DataChannelState state) {
                auto a = alive.lock();
                if (!a || !*a || state == DataChannelState::connecting)
                    return;
                if (state == DataChannelState::open)
                    sendHeldReliable();
                else
                    heldReliable_.clear();
            };
        o.messageReceived = [this, alive, reliable](const DataBuffer& b) {
            if (auto a = alive.lock(); a && *a && events_.dataReceived)
                events_.dataReceived(reliable,
                    QByteArray(reinterpret_cast<const char*>(b.data.data()), qsizetype(b.data.size())));
        };
        channel->setObserver(std::move(o));
    }

    WebRtcMediaBackend& backend_;
    PeerRole role_;
    MediaPeerEvents events_;
    std::shared_ptr<bool> alive_;
    std::unique_ptr<PeerConnection> pc_;
    static constexpr int kSecondKeyFrameAskMs = 400;
    bool haveRemote_ = false;
    bool answerResends_ = false;
    bool connected_ = false;
    std::set<std::string> pausedTracks_; // by track sid, also before they are attached
    std::map<std::string, KeyFrameSpacing> keySpacing_; // by source section (mid)
    bool nodeIpIsLocal_ = true;
    static constexpr size_t kMaxQueuedCandidates = 64;
    static constexpr size_t kMaxCandidateBytes = 4096;
    bool candidatesDropped_ = false;
    // The client's offer being answered, and the newest one waiting for it.
    struct WaitingOffer {
        std::string sdp;
        std::function<void(std::string)> done;
    };
    bool answering_ = false;
    std::optional<WaitingOffer> waitingOffer_;
    std::deque<IceCandidate> candidates_;
    std::map<std::string, std::shared_ptr<RtpReceiver>> receivers_; // by media section (mid)
    std::map<std::string, ForwardSender> senders_; // by track sid
    std::vector<ForwardedTrack> pending_;
    static constexpr size_t kMaxHeldReliable = 256;
    std::shared_ptr<DataChannel> reliableOut_, lossyOut_;
    std::vector<QByteArray> heldReliable_;
    std::vector<std::shared_ptr<DataChannel>> incoming_;
};

WebRtcMediaBackend::WebRtcMediaBackend()
{
    webrtc::initialize();
    factory_ = std::make_unique<PeerConnectionFactory>();
}

WebRtcMediaBackend::~WebRtcMediaBackend() = default;

std::unique_ptr<MediaPeer> WebRtcMediaBackend::createPeer(PeerRole role, MediaPeerEvents events)
{
    auto peer = std::make_unique<WebRtcMediaPeer>(*this, role, std::move(events));
    peers_.push_back(peer.get());
    return peer;
}

void WebRtcMediaBackend::sourceReady(WebRtcMediaPeer* source, const std::string& mid)
{
    const auto peers = peers_;
    for (WebRtcMediaPeer* p : peers)
        if (std::find(peers_.begin(), peers_.end(), p) != peers_.end())
            p->onSourceReady(source, mid);
}

void WebRtcMediaBackend::peerGone(WebRtcMediaPeer* peer)
{
    std::erase(peers_, peer);
    for (WebRtcMediaPeer* p : peers_)
        p->forgetSource(peer);
    scheduleRelease();
}

void WebRtcMediaBackend::scheduleRelease()
{
    // A connection's elements and threads go a moment after it closes (its channels' grace). What
    // they allocated is freed into the allocator's arenas, which keep it: without the trim, every
    // participant that came and went would leave its share of them resident. One pass soon after
    // a departure (at most one pending), and three more (5 s apart by default) once departures are
    // quiet and the connections that went are torn down.
    if (!QCoreApplication::instance())
        return;
    std::weak_ptr<bool> alive = alive_;
    if (!std::exchange(releaseScheduled_, true)) {
        QTimer::singleShot(kReleaseDelay, QCoreApplication::instance(), [this, alive] {
            if (!alive.lock())
                return;
            releaseScheduled_ = false;
            malloc_trim(0);
        });
    }
    if (!quietRelease_) {
        quietRelease_ = std::make_unique<QTimer>();
        quietRelease_->setSingleShot(true);
        quietRelease_->setInterval(settings_.quietReleaseSpacing);
        QObject::connect(quietRelease_.get(), &QTimer::timeout, [this] {
            // A pass counts once every connection that went has been torn down (its elements and
            // ICE thread gone, what they held freed); until then it comes again a spacing later.
            if (factory_->connectionsUp() > int(peers_.size())) {
                quietRelease_->start();
                return;
            }
            const long before = residentKiB();
            malloc_trim(0);
            // What the server holds, without what the allocator keeps free: a participant's state
            // left behind adds up here.
            const struct mallinfo2 heap = mallinfo2();
            logLine("memory: trimmed after departures, resident " + std::to_string(before / 1024) + " → "
                + std::to_string(residentKiB() / 1024) + " MiB, heap in use "
                + std::to_string((heap.uordblks + heap.hblkhd) / 1024) + " KiB, media peers "
                + std::to_string(peers_.size()) + ", connections up " + std::to_string(factory_->connectionsUp()));
            if (++quietPasses_ < kQuietPasses)
                quietRelease_->start();
        });
    }
    // Restarted by every departure: the passes follow the last one.
    quietPasses_ = 0;
    quietRelease_->start();
}

} // namespace kovra::zadivur_server
