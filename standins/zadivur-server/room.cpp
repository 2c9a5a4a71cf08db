#include "room.h"

#include "ids.h"
#include "resume_policy.h"
#include "sdp_sections.h"
#include "server_log.h"
#include "signal_frames.h"
#include "subscription_policy.h"
#include "wire_json.h"

#include <QDateTime>
#include <QTimer>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <utility>

namespace kovra::zadivur_server {
namespace {

constexpr qint64 kMaxIncomingMessage = 4 * 1024 * 1024;

int64_t nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

void fillServerInfo(zadivur::ServerInfo* info, const ServerSettings& settings)
{
    info->set_edition(zadivur::ServerInfo::Standard);
    info->set_version(settings.version);
    info->set_protocol(16);
    info->set_node_id(settings.nodeId);
    info->set_region("");
}

bool sourceAllowed(const zadivur::ParticipantPermission& p, zadivur::TrackSource source)
{
    if (p.can_publish_sources().empty())
        return true;
    return std::find(p.can_publish_sources().begin(), p.can_publish_sources().end(), source)
        != p.can_publish_sources().end();
}

} // namespace

Room::Room(std::string name, const ServerSettings& settings, MediaBackend& backend, QObject* parent)
    : QObject(parent)
    , name_(std::move(name))
    , sid_(mintId("RM_"))
    , createdAtMs_(nowMs())
    , settings_(settings)
    , backend_(backend)
{
}

Room::~Room()
{
    for (auto& s : sessions_) {
        s->closePeers();
        s->closeSocket(true);
    }
}

zadivur::Room Room::roomInfo() const
{
    zadivur::Room r;
    r.set_sid(sid_);
    r.set_name(name_);
    r.set_creation_time(createdAtMs_ / 1000);
    r.set_creation_time_ms(createdAtMs_);
    r.set_metadata(metadata_);
    uint32_t participants = 0, publishers = 0;
    for (const auto& s : sessions_) {
        if (s->permission.hidden())
            continue;
        ++participants;
        if (std::any_of(s->tracks.begin(), s->tracks.end(), [](const auto& t) { return t.published; }))
            ++publishers;
    }
    r.set_num_participants(participants);
    r.set_num_publishers(publishers);
    return r;
}

ParticipantSession* Room::findBySid(const std::string& sid) const
{
    for (const auto& s : sessions_)
        if (s->sid == sid)
            return s.get();
    return nullptr;
}

ParticipantSession* Room::findByIdentity(const std::string& identity) const
{
    for (const auto& s : sessions_)
        if (s->identity == identity)
            return s.get();
    return nullptr;
}

std::vector<zadivur::ParticipantInfo> Room::participantInfos() const
{
    std::vector<zadivur::ParticipantInfo> out;
    for (const auto& s : sessions_)
        out.push_back(s->info());
    return out;
}

void Room::send(ParticipantSession& s, const zadivur::SignalResponse& r)
{
    s.send(r, settings_.jsonFrames || s.jsonFrames);
}

void Room::attachSocket(ParticipantSession& s, QWebSocket* socket)
{
    s.socket = socket;
    s.queuedBytes = 0;
    s.queueLimit = settings_.limits.queuedBytesPerSocket;
    s.slowReader = false;
    socket->setMaxAllowedIncomingMessageSize(kMaxIncomingMessage);
    socket->setMaxAllowedIncomingFrameSize(kMaxIncomingMessage);
    const std::string sid = s.sid;
    connect(socket, &QWebSocket::binaryMessageReceived, this,
        [this, sid, socket](const QByteArray& m) { onMessage(sid, socket, m, false); });
    connect(socket, &QWebSocket::textMessageReceived, this,
        [this, sid, socket](const QString& m) { onMessage(sid, socket, m.toUtf8(), true); });
    connect(socket, &QWebSocket::disconnected, this, [this, sid, socket] { onSocketGone(sid, socket); });
    connect(socket, &QWebSocket::bytesWritten, this, [this, sid, socket](qint64 written) {
        if (ParticipantSession* p = findBySid(sid); p && p->socket == socket)
            p->queuedBytes = std::max<qint64>(0, p->queuedBytes - written);
    });
}

qint64 Room::queuedSignalBytes() const
{
    qint64 total = 0;
    for (const auto& s : sessions_)
        total += s->socket ? s->queuedBytes : 0;
    return total;
}

void Room::createPeers(ParticipantSession& s)
{
    const std::string sid = s.sid;
    auto events = [this, sid](zadivur::SignalTarget target) {
        MediaPeerEvents e;
        e.localCandidate = [this, sid, target](const std::string& c) { sendCandidate(sid, c, target); };
        e.connectionChanged = [this, sid](bool connected) {
            if (connected)
                onPeerConnected(sid);
        };
        e.dataReceived = [this, sid](bool reliable, const QByteArray& b) { onData(sid, reliable, b); };
        e.forwardedTrackAttached = [this, sid](zadivur::TrackType type) {
            ParticipantSession* p = findBySid(sid);
            if (!p)
                return;
            if (p->v1)
                requestMediaSections(*p, type == zadivur::AUDIO ? 1 : 0, type == zadivur::VIDEO ? 1 : 0);
            else
                negotiateSubscriber(*p);
        };
        return e;
    };
    // The client's publisher PC (or the single PC of v1) is answered with target PUBLISHER.
    s.answerer = backend_.createPeer(PeerRole::Answerer, events(zadivur::PUBLISHER));
    if (s.v1) {
        s.answerer->openDataChannels();
    } else {
        s.offerer = backend_.createPeer(PeerRole::Offerer, events(zadivur::SUBSCRIBER));
        s.offerer->openDataChannels();
    }
    if (linkConditions_)
        applyLinkConditions(s);
}

void Room::applyLinkConditions(ParticipantSession& s)
{
    const LinkConditions c = s.linkConditions.value_or(linkConditions_.value_or(LinkConditions {}));
    for (MediaPeer* peer : { s.answerer.get(), s.offerer.get() })
        if (peer)
            peer->setLinkConditions(c);
}

bool Room::setLinkConditions(const std::string& identity, const LinkConditions& conditions)
{
    const std::string text = "delay " + std::to_string(conditions.delay.count()) + " ms, loss "
        + std::to_string(conditions.lossPercent) + " %, rate " + std::to_string(conditions.rateKbps)
        + " kbit/s";
    if (identity.empty()) {
        logLine("room " + name_ + ": link conditions " + text);
        linkConditions_ = conditions;
        for (auto& s : sessions_)
            if (!s->linkConditions)
                applyLinkConditions(*s);
        return true;
    }
    ParticipantSession* s = findByIdentity(identity);
    if (!s)
        return false;
    logLine("room " + name_ + ": link conditions of " + s->sid + ": " + text);
    s->linkConditions = conditions;
    applyLinkConditions(*s);
    return true;
}

void Room::join(QWebSocket* socket, const AccessClaims& claims, const JoinParams& params)
{
    // Same identity: the old session leaves in its own update before the new record.
    if (ParticipantSession* old = findByIdentity(claims.identity)) {
        logLine(
            "room " + name_ + ": identity " + logQuoted(claims.identity) + " replaced (" + old->sid + ")");
        depart(old->sid, zadivur::DUPLICATE_IDENTITY, false);
    }
    auto owned = std::make_unique<ParticipantSession>(claims, params, mintId("PA_"));
    ParticipantSession& s = *owned;
    sessions_.push_back(std::move(owned));
    attachSocket(s, socket);
    createPeers(s);
    logLine("room " + name_ + ": participant joined identity=" + logQuoted(s.identity) + " sid=" + s.sid
        + (s.v1 ? " (v1)" : " (legacy)"));

    if (settings_.withholdJoin)
        return;
    zadivur::SignalResponse r;
    auto* j = r.mutable_join();
    *j->mutable_room() = roomInfo();
    *j->mutable_participant() = s.info();
    for (const auto& o : sessions_)
        if (o.get() != &s && !o->permission.hidden())
            *j->add_other_participants() = o->info();
    j->set_server_version(settings_.version);
    j->set_subscriber_primary(!s.v1 && settings_.subscriberPrimary);
    j->mutable_client_configuration()->set_force_relay(zadivur::DISABLED);
    j->set_ping_interval(settings_.pingInterval);
    j->set_ping_timeout(settings_.pingTimeout);
    fillServerInfo(j->mutable_server_info(), settings_);
    j->set_fast_publish(settings_.fastPublish);
    if (settings_.listPublishCodecs)
        for (const char* mime : { "video/H264", "video/H265", "audio/opus" })
            j->add_enabled_publish_codecs()->set_mime(mime);
    send(s, r);

    broadcastUpdate(s);
    broadcastRoomUpdate();
    armTokenRefresh(s);

    // Existing published tracks: subscribe (updates are already in the join response).
    if (s.autoSubscribe && s.permission.can_subscribe())
        for (auto& o : sessions_)
            if (o.get() != &s)
                for (auto& t : o->tracks)
                    if (t.published)
                        subscribe(s, *o, t);
    // Legacy: the server offers the subscriber PC right away so data can flow to the client.
    if (!s.v1)
        negotiateSubscriber(s);
}

void Room::resume(QWebSocket* socket, const AccessClaims& claims, const JoinParams& params, bool refuse)
{
    ParticipantSession* s = params.participantSid.empty() ? nullptr : findBySid(params.participantSid);
    if (!s)
        s = findByIdentity(claims.identity);
    HeldSessionFacts facts;
    if (s) {
        facts.found = true;
        facts.identity = s->identity;
        facts.forgotten = s->forgotten;
        facts.disconnectedAt = s->disconnectedAt;
    }
    auto answer = decideResume(facts, claims.identity, settings_.refuseResumes || refuse,
        std::chrono::steady_clock::now(), settings_.resumeWindow);
    if (answer == ResumeAnswer::LeaveReconnect) {
        logLine("room " + name_ + ": resume refused for identity " + logQuoted(claims.identity));
        ParticipantSession temp(claims, params, "");
        temp.socket = socket;
        temp.sendLeave(zadivur::LeaveRequest::RECONNECT, zadivur::STATE_MISMATCH,
            settings_.jsonFrames || temp.jsonFrames);
        temp.closeSocket(false);
        return;
    }
    s->closeSocket(false); // an old socket that is still open goes silently
    s->resumeTimer.reset();
    s->disconnectedAt.reset();
    attachSocket(*s, socket);
    s->awaitingSyncState = !s->v1;
    s->iceRestartExpected = true;
    logLine("room " + name_ + ": participant resumed identity=" + logQuoted(s->identity) + " sid=" + s->sid);
    zadivur::SignalResponse r;
    auto* rc = r.mutable_reconnect();
    rc->mutable_client_configuration()->set_force_relay(zadivur::DISABLED);
    fillServerInfo(rc->mutable_server_info(), settings_);
    rc->set_last_message_seq(sequences_.highest(s->sid));
    using Drop = ParticipantSession::ResumeDrop;
    const Drop drop = std::exchange(s->dropOnResume, Drop::None);
    if (drop != Drop::Silently)
        send(*s, r);
    if (drop != Drop::None) {
        // Dropped once the upgrade (and the answer) have reached the client: an abort at once
        // would discard them with the unsent data.
        logLine("room " + name_ + ": simulated signal failure on the resume of " + s->sid);
        const std::string sid = s->sid;
        QPointer<QWebSocket> resumedSocket = socket;
        QTimer::singleShot(100, this, [this, sid, resumedSocket] {
            ParticipantSession* p = findBySid(sid);
            if (p && resumedSocket && p->socket == resumedSocket)
                dropSignalConnection(p->identity, true);
        });
        return;
    }
    s->claims = claims; // the token the client resumed with
    armTokenRefresh(*s);
    if (s->holdingReliable) {
        // The sync state normally releases what was held; a client that never sends one still
        // gets it, late rather than never.
        const std::string sid = s->sid;
        s->holdTimer = std::make_unique<QTimer>();
        s->holdTimer->setSingleShot(true);
        connect(s->holdTimer.get(), &QTimer::timeout, this, [this, sid] {
            ParticipantSession* p = findBySid(sid);
            if (p && p->holdingReliable && p->socket)
                sendReliableBacklog(*p, p->sentReliable.takeUndelivered(std::chrono::steady_clock::now()));
        });
        s->holdTimer->start(settings_.heldDataRelease);
    }
}

void Room::armTokenRefresh(ParticipantSession& s)
{
    if (!mintToken_ || s.claims.expiresAt <= 0)
        return;
    const int64_t nowSec = QDateTime::currentSecsSinceEpoch();
    // Half the remaining validity, at most half a day (timers count in int milliseconds): a
    // long-lived token is then refreshed twice a day.
    const int64_t halfLeftMs = std::clamp<int64_t>(s.claims.expiresAt - nowSec, 1, 24 * 3600) * 500;
    const auto delay = settings_.tokenRefreshAfter.value_or(std::chrono::milliseconds(halfLeftMs));
    if (!s.refreshTimer) {
        const std::string sid = s.sid;
        s.refreshTimer = std::make_unique<QTimer>();
        s.refreshTimer->setSingleShot(true);
        connect(s.refreshTimer.get(), &QTimer::timeout, this, [this, sid] {
            ParticipantSession* p = findBySid(sid);
            if (!p)
                return;
            // Same grants; the fresh token lasts as long as the one it replaces did.
            AccessClaims fresh = p->claims;
            const int64_t lifetime
                = std::max<int64_t>(60, fresh.expiresAt - std::max<int64_t>(fresh.notBefore, 0));
            const int64_t now = QDateTime::currentSecsSinceEpoch();
            fresh.notBefore = now;
            fresh.expiresAt = now + lifetime;
            const std::string token = mintToken_(fresh);
            if (token.empty())
                return;
            p->claims = fresh;
            zadivur::SignalResponse r;
            r.set_refresh_token(token);
            send(*p, r);
            armTokenRefresh(*p);
        });
    }
    s.refreshTimer->start(delay);
}

void Room::onMessage(const std::string& sid, QWebSocket* socket, const QByteArray& bytes, bool text)
{
    ParticipantSession* s = findBySid(sid);
    if (!s || s->socket != socket)
        return;
    const auto req = decodeSignalRequest(bytes, text);
    if (!req) {
        logLine("room " + name_ + ": malformed signal frame from " + sid + " (" + std::to_string(bytes.size())
            + " bytes) ignored");
        return;
    }
    handleRequest(*s, *req);
}

void Room::onSocketGone(const std::string& sid, QWebSocket* socket)
{
    ParticipantSession* s = findBySid(sid);
    if (!s || s->socket != socket)
        return;
    s->socket = nullptr;
    socket->deleteLater();
    holdForResume(*s);
}

void Room::holdForResume(ParticipantSession& s)
{
    const std::string sid = s.sid;
    s.disconnectedAt = std::chrono::steady_clock::now();
    s.holdingReliable = true;
    s.holdTimer.reset();
    s.resumeTimer = std::make_unique<QTimer>();
    s.resumeTimer->setSingleShot(true);
    connect(s.resumeTimer.get(), &QTimer::timeout, this, [this, sid] {
        logLine("room " + name_ + ": resume window ended for " + sid);
        depart(sid, std::nullopt, true);
    });
    s.resumeTimer->start(std::chrono::milliseconds(settings_.resumeWindow));
    logLine("room " + name_ + ": signal connection of " + sid + " dropped; held for resume");
}

bool Room::dropSignalConnection(const std::string& identity, bool abort)
{
    ParticipantSession* s = findByIdentity(identity);
    if (!s || !s->socket)
        return false;
    s->closeSocket(abort);
    holdForResume(*s);
    return true;
}

void Room::handleRequest(ParticipantSession& s, const zadivur::SignalRequest& req)
{
    using R = zadivur::SignalRequest;
    switch (req.message_case()) {
    case R::kOffer:
        handleOffer(s, req.offer());
        break;
    case R::kAnswer:
        handleAnswer(s, req.answer());
        break;
    case R::kTrickle: {
        const auto& t = req.trickle();
        MediaPeer* peer = t.target() == zadivur::SUBSCRIBER && !s.v1 ? s.offerer.get() : s.answerer.get();
        if (peer)
            peer->addRemoteCandidate(t.candidateinit());
        break;
    }
    case R::kAddTrack:
        handleAddTrack(s, req.add_track());
        break;
    case R::kMute: {
        SessionTrack* t = s.trackBySid(req.mute().sid());
        if (t && t->info.muted() != req.mute().muted()) {
            t->info.set_muted(req.mute().muted());
            if (t->published) {
                ++s.version;
                scheduleUpdate(s);
            }
        }
        break;
    }
    case R::kTrackSetting:
        handleTrackSetting(s, req.track_setting());
        break;
    case R::kSubscription: {
        const auto& sub = req.subscription();
        std::vector<std::string> sids(sub.track_sids().begin(), sub.track_sids().end());
        for (const auto& pt : sub.participant_tracks())
            sids.insert(sids.end(), pt.track_sids().begin(), pt.track_sids().end());
        for (const auto& trackSid : sids) {
            if (!sub.subscribe()) {
                unsubscribe(s, trackSid);
                continue;
            }
            for (auto& o : sessions_)
                if (SessionTrack* t = o->trackBySid(trackSid); t && t->published && o.get() != &s)
                    subscribe(s, *o, *t);
        }
        if (!s.v1)
            negotiateSubscriber(s);
        break;
    }
    case R::kLeave:
        logLine("room " + name_ + ": participant " + s.sid + " left");
        depart(s.sid, std::nullopt, false);
        break;
    case R::kUpdateLayers: {
        if (req.update_layers().layers_size() > settings_.limits.codecsOrLayersPerTrack)
            break;
        if (SessionTrack* t = s.trackBySid(req.update_layers().track_sid())) {
            t->info.mutable_layers()->CopyFrom(req.update_layers().layers());
            for (const auto& l : req.update_layers().layers())
                if (l.width() > t->info.width()) {
                    t->info.set_width(l.width());
                    t->info.set_height(l.height());
                }
            if (t->published)
                scheduleUpdate(s);
        }
        break;
    }
    case R::kSubscriptionPermission:
        handleSubscriptionPermission(s, req.subscription_permission());
        break;
    case R::kSyncState:
        handleSyncState(s, req.sync_state());
        break;
    case R::kSimulate:
        handleSimulate(s, req.simulate());
        break;
    case R::kPing: {
        if (settings_.withholdPongs)
            break;
        zadivur::SignalResponse r;
        r.set_pong(nowMs());
        send(s, r);
        break;
    }
    case R::kPingReq: {
        if (settings_.withholdPongs)
            break;
        zadivur::SignalResponse r;
        r.mutable_pong_resp()->set_last_ping_timestamp(req.ping_req().timestamp());
        r.mutable_pong_resp()->set_timestamp(nowMs());
        send(s, r);
        break;
    }
    case R::kUpdateMetadata:
        handleMetadata(s, req.update_metadata());
        break;
    case R::kUpdateAudioTrack: {
        if (SessionTrack* t = s.trackBySid(req.update_audio_track().track_sid())) {
            t->info.mutable_audio_features()->CopyFrom(req.update_audio_track().features());
            if (t->published)
                scheduleUpdate(s);
        }
        break;
    }
    default:
        logLine("room " + name_ + ": request kind " + std::to_string(int(req.message_case())) + " from "
            + s.sid + " not handled");
        break;
    }
}

void Room::handleAddTrack(ParticipantSession& s, const zadivur::AddTrackRequest& req)
{
    const ServerLimits& limits = settings_.limits;
    const SessionTrack* existing = req.sid().empty() ? nullptr : s.trackBySid(req.sid());
    const bool tooLong
        = std::max({ req.name().size(), req.cid().size(), req.stream().size(), req.sid().size() })
        > limits.trackTextBytes;
    const bool tooMany = (req.sid().empty() && int(s.tracks.size()) >= limits.tracksPerParticipant)
        || req.layers_size() > limits.codecsOrLayersPerTrack
        || req.simulcast_codecs_size() + (existing ? existing->info.codecs_size() : 0)
            > limits.codecsOrLayersPerTrack;
    if (tooLong || tooMany) {
        logLine("room " + name_ + ": track of " + s.sid + " refused ("
            + (tooLong ? "names too long" : "too many") + ")");
        zadivur::SignalResponse r;
        auto* rr = r.mutable_request_response();
        rr->set_reason(
            tooLong ? zadivur::RequestResponse::INVALID_REQUEST : zadivur::RequestResponse::LIMIT_EXCEEDED);
        rr->set_message(tooLong ? "track name, cid or stream too long" : "too many tracks, codecs or layers");
        if (!tooLong)
            rr->mutable_add_track()->set_cid(req.cid());
        send(s, r);
        return;
    }
    if (!s.permission.can_publish() || !sourceAllowed(s.permission, req.source())) {
        logLine("room " + name_ + ": publish refused for " + s.sid);
        zadivur::SignalResponse r;
        auto* rr = r.mutable_request_response();
        rr->set_reason(zadivur::RequestResponse::NOT_ALLOWED);
        rr->set_message("506: participant does not have permission to publish");
        *rr->mutable_add_track() = req;
        send(s, r);
        return;
    }
    SessionTrack* track = nullptr;
    if (!req.sid().empty()) {
        // Backup codec for an already published track.
        track = s.trackBySid(req.sid());
        if (!track) {
            zadivur::SignalResponse r;
            r.mutable_request_response()->set_reason(zadivur::RequestResponse::NOT_FOUND);
            r.mutable_request_response()->set_message("track not found");
            send(s, r);
            return;
        }
        for (const auto& sc : req.simulcast_codecs()) {
            auto* c = track->info.add_codecs();
            c->set_mime_type((req.type() == zadivur::AUDIO ? "audio/" : "video/") + sc.codec());
            c->set_cid(req.cid());
        }
    } else {
        s.tracks.push_back({});
        track = &s.tracks.back();
        track->cid = req.cid();
        zadivur::TrackInfo& t = track->info;
        t.set_sid(mintId("TR_"));
        t.set_type(req.type());
        t.set_name(req.name());
        t.set_muted(req.muted());
        t.set_width(req.width());
        t.set_height(req.height());
        t.set_source(req.source());
        t.mutable_layers()->CopyFrom(req.layers());
        t.set_disable_dtx(req.disable_dtx());
        t.set_disable_red(req.disable_red());
        t.set_encryption(req.encryption());
        t.set_stream(req.stream());
        t.set_backup_codec_policy(req.backup_codec_policy());
        t.mutable_audio_features()->CopyFrom(req.audio_features());
        const std::string prefix = req.type() == zadivur::AUDIO ? "audio/" : "video/";
        for (const auto& sc : req.simulcast_codecs()) {
            if (sc.codec().empty())
                continue;
            auto* c = t.add_codecs();
            c->set_mime_type(prefix + sc.codec());
            c->set_cid(sc.cid().empty() ? req.cid() : sc.cid());
        }
        if (t.codecs_size() == 0) {
            auto* c = t.add_codecs();
            c->set_mime_type(req.type() == zadivur::AUDIO ? "audio/opus" : "video/H264");
            c->set_cid(req.cid());
        }
        t.set_mime_type(t.codecs(0).mime_type());
    }
    if (!settings_.withholdTrackPublished) {
        zadivur::SignalResponse r;
        r.mutable_track_published()->set_cid(req.cid());
        *r.mutable_track_published()->mutable_track() = track->info;
        send(s, r);
    }
    // Fast publish: the offer carrying this track may already be here.
    if (!track->published)
        if (const SdpSection* section = sendingSectionFor(s, *track)) {
            track->info.set_mid(section->mid);
            publishTrack(s, *track);
        }
}

const SdpSection* Room::sendingSectionFor(const ParticipantSession& s, const SessionTrack& track) const
{
    // By msid track id (the client's track id); else an unclaimed sending section of the kind,
    // for stacks that do not write the track id into the SDP.
    const std::string kind = track.info.type() == zadivur::AUDIO ? "audio" : "video";
    for (const auto& sec : s.lastOfferSections)
        if (sec.sending() && sec.msidTrack == track.cid)
            return &sec;
    if (!track.info.mid().empty()) {
        for (const auto& sec : s.lastOfferSections)
            if (sec.mid == track.info.mid())
                return sec.sending() && sec.kind == kind
                        && (sec.msidTrack.empty() || sec.msidTrack == track.cid)
                    ? &sec
                    : nullptr;
    }
    for (const auto& sec : s.lastOfferSections) {
        if (!sec.sending() || sec.kind != kind)
            continue;
        bool claimed = std::any_of(s.tracks.begin(), s.tracks.end(), [&](const SessionTrack& t) {
            return &t != &track
                && (t.info.mid() == sec.mid || (!sec.msidTrack.empty() && t.cid == sec.msidTrack));
        });
        if (!claimed)
            return &sec;
    }
    return nullptr;
}

void Room::handleOffer(ParticipantSession& s, const zadivur::SessionDescription& offer)
{
    s.lastOfferSections = parseSdpSections(offer.sdp());
    // An ICE restart: new credentials, or the first offer after a resume. The media stack keeps
    // its ICE session, so the answer renegotiates over it; the forwarded tracks restart from key frames.
    const std::string ufrag = sdpIceUfrag(offer.sdp());
    const bool iceRestart = std::exchange(s.iceRestartExpected, false)
        || (!s.lastOfferUfrag.empty() && !ufrag.empty() && ufrag != s.lastOfferUfrag);
    s.lastOfferUfrag = ufrag;

    // Unpublishing has no request: a published track whose section no longer sends is gone.
    std::vector<std::string> gone;
    for (const auto& t : s.tracks)
        if (t.published && !sendingSectionFor(s, t))
            gone.push_back(t.info.sid());
    for (const auto& trackSid : gone)
        unpublishTrack(s, trackSid);
    for (auto& t : s.tracks)
        if (!t.published)
            if (const SdpSection* section = sendingSectionFor(s, t)) {
                t.info.set_mid(section->mid);
                publishTrack(s, t);
            }

    const uint32_t id = offer.id();
    const std::string sid = s.sid;
    s.answerer->answerOffer(offer.sdp(), [this, sid, id, iceRestart](std::string answerSdp) {
        ParticipantSession* p = findBySid(sid);
        if (!p || settings_.withholdAnswers)
            return;
        zadivur::SignalResponse r;
        r.mutable_answer()->set_type("answer");
        r.mutable_answer()->set_sdp(answerSdp);
        r.mutable_answer()->set_id(id);
        send(*p, r);
        if (iceRestart) {
            logLine("room " + name_ + ": ICE restart of " + sid + " answered over the running ICE session");
            if (p->v1)
                p->answerer->requestKeyFrames();
        }
    });
}

void Room::handleAnswer(ParticipantSession& s, const zadivur::SessionDescription& answer)
{
    if (s.v1 || !s.offerer)
        return; // v1 clients never answer
    if (!s.outstandingOfferId || (answer.id() != 0 && answer.id() != *s.outstandingOfferId)) {
        logLine("room " + name_ + ": stale answer from " + s.sid + " dropped");
        return;
    }
    s.outstandingOfferId.reset();
    s.offerer->applyAnswer(answer.sdp());
    reportRejectedTracks(s, answer.sdp());
    if (std::exchange(s.keyFramesOnAnswer, false))
        s.offerer->requestKeyFrames();
    if (s.renegotiateAfterAnswer) {
        s.renegotiateAfterAnswer = false;
        negotiateSubscriber(s);
    }
}

void Room::negotiateSubscriber(ParticipantSession& s)
{
    if (s.v1 || !s.offerer)
        return;
    if (s.outstandingOfferId) {
        s.renegotiateAfterAnswer = true;
        return;
    }
    const uint32_t id = ++s.lastServerOfferId;
    s.outstandingOfferId = id;
    const bool restart = std::exchange(s.restartIceOnNextOffer, false);
    s.keyFramesOnAnswer = restart;
    const std::string sid = s.sid;
    s.offerer->createOffer(restart, [this, sid, id](std::string sdp) {
        ParticipantSession* p = findBySid(sid);
        if (!p)
            return;
        p->lastServerOfferSections = parseSdpSections(sdp);
        zadivur::SignalResponse r;
        r.mutable_offer()->set_type("offer");
        r.mutable_offer()->set_sdp(sdp);
        r.mutable_offer()->set_id(id);
        send(*p, r);
    });
}

void Room::reportRejectedTracks(ParticipantSession& s, const std::string& answerSdp)
{
    // A section answered with port 0 carries nothing (the subscriber cannot decode its codec):
    // the subscriber is told once per subscription.
    for (const auto& trackSid : rejectedTrackIds(s.lastServerOfferSections, parseSdpSections(answerSdp))) {
        if (!s.subscribedTrackSids.count(trackSid) || !s.unsupportedTrackSids.insert(trackSid).second)
            continue;
        logLine("room " + name_ + ": " + s.sid + " rejected the section of track " + trackSid
            + " (codec unsupported)");
        zadivur::SignalResponse r;
        r.mutable_subscription_response()->set_track_sid(trackSid);
        r.mutable_subscription_response()->set_err(zadivur::SE_CODEC_UNSUPPORTED);
        send(s, r);
    }
}

void Room::requestMediaSections(ParticipantSession& s, uint32_t audios, uint32_t videos)
{
    zadivur::SignalResponse r;
    r.mutable_media_sections_requirement()->set_num_audios(audios);
    r.mutable_media_sections_requirement()->set_num_videos(videos);
    send(s, r);
}

void Room::publishTrack(ParticipantSession& publisher, SessionTrack& track)
{
    track.published = true;
    ++publisher.version;
    logLine("room " + name_ + ": track " + track.info.sid() + " published by " + publisher.sid);
    broadcastUpdate(publisher); // before any subscriber offer: clients need the record first
    broadcastRoomUpdate();
    for (auto& o : sessions_) {
        if (o.get() == &publisher || !o->autoSubscribe || !o->permission.can_subscribe())
            continue;
        subscribe(*o, publisher, track);
        negotiateSubscriber(*o);
    }
}

void Room::unpublishTrack(ParticipantSession& publisher, const std::string& trackSid)
{
    auto it = std::find_if(publisher.tracks.begin(), publisher.tracks.end(),
        [&](const SessionTrack& t) { return t.info.sid() == trackSid; });
    if (it == publisher.tracks.end())
        return;
    publisher.tracks.erase(it);
    ++publisher.version;
    logLine("room " + name_ + ": track " + trackSid + " unpublished by " + publisher.sid);
    broadcastUpdate(publisher);
    broadcastRoomUpdate();
    for (auto& o : sessions_) {
        if (!o->subscribedTrackSids.count(trackSid))
            continue;
        unsubscribe(*o, trackSid);
        negotiateSubscriber(*o);
    }
}

void Room::subscribe(ParticipantSession& subscriber, ParticipantSession& publisher, const SessionTrack& track)
{
    const std::string& trackSid = track.info.sid();
    if (subscriber.subscribedTrackSids.count(trackSid) || !subscriber.receivingPeer())
        return;
    if (!subscriptionAllowed(
            publisher.subscriptionPermission, subscriber.sid, subscriber.identity, trackSid)) {
        if (subscriber.deniedTrackSids.insert(trackSid).second)
            sendPermissionUpdate(subscriber, publisher.sid, trackSid, false);
        return;
    }
    subscriber.deniedTrackSids.erase(trackSid);
    subscriber.subscribedTrackSids.insert(trackSid);
    ForwardedTrack f;
    f.publisherSid = publisher.sid;
    f.trackSid = trackSid;
    f.type = track.info.type();
    f.source = publisher.answerer.get();
    f.sourceMid = track.info.mid();
    const bool attached = subscriber.receivingPeer()->addForwardedTrack(f);
    // Adaptive-stream subscribers start with video off until they ask for it.
    bool enabled = !(subscriber.adaptiveStream && track.info.type() == zadivur::VIDEO);
    if (!enabled)
        subscriber.disabledTrackSids.insert(trackSid);
    if (!enabled || subscriber.mediaBlocked || subscriber.mediaPaused)
        subscriber.receivingPeer()->setForwardingEnabled(trackSid, false);
    if (subscriber.v1 && attached)
        requestMediaSections(subscriber, track.info.type() == zadivur::AUDIO ? 1 : 0,
            track.info.type() == zadivur::VIDEO ? 1 : 0);
    sendStreamState(subscriber, publisher.sid, trackSid, enabled);
    zadivur::SignalResponse r;
    r.mutable_track_subscribed()->set_track_sid(trackSid);
    send(publisher, r);
}

void Room::unsubscribe(ParticipantSession& subscriber, const std::string& trackSid)
{
    subscriber.deniedTrackSids.erase(trackSid);
    subscriber.unsupportedTrackSids.erase(trackSid);
    if (!subscriber.subscribedTrackSids.erase(trackSid))
        return;
    subscriber.disabledTrackSids.erase(trackSid);
    if (MediaPeer* peer = subscriber.receivingPeer())
        peer->removeForwardedTrack(trackSid);
}

void Room::sendStreamState(
    ParticipantSession& s, const std::string& publisherSid, const std::string& trackSid, bool active)
{
    zadivur::SignalResponse r;
    auto* st = r.mutable_stream_state_update()->add_stream_states();
    st->set_participant_sid(publisherSid);
    st->set_track_sid(trackSid);
    st->set_state(active ? zadivur::ACTIVE : zadivur::PAUSED);
    send(s, r);
}

ParticipantSession* Room::publisherOf(const std::string& trackSid) const
{
    for (const auto& o : sessions_)
        if (o->trackBySid(trackSid))
            return o.get();
    return nullptr;
}

void Room::setTrackEnabled(ParticipantSession& s, const std::string& trackSid, bool enabled)
{
    if (!s.subscribedTrackSids.count(trackSid) || s.disabledTrackSids.count(trackSid) == (enabled ? 0u : 1u))
        return;
    if (enabled)
        s.disabledTrackSids.erase(trackSid);
    else
        s.disabledTrackSids.insert(trackSid);
    if (MediaPeer* peer = s.receivingPeer())
        peer->setForwardingEnabled(trackSid, enabled && !s.mediaBlocked && !s.mediaPaused);
    const ParticipantSession* publisher = publisherOf(trackSid);
    sendStreamState(s, publisher ? publisher->sid : std::string(), trackSid, enabled);
}

void Room::handleTrackSetting(ParticipantSession& s, const zadivur::UpdateTrackSettings& req)
{
    for (const auto& trackSid : req.track_sids()) {
        if (!s.subscribedTrackSids.count(trackSid))
            continue;
        // A wanted size or quality picks a layer when the publisher sends several.
        if (ParticipantSession* publisher = publisherOf(trackSid))
            if (const SessionTrack* t = publisher->trackBySid(trackSid);
                t && t->info.type() == zadivur::VIDEO)
                if (auto layer = chooseVideoLayer(t->info, req.width(), req.height(), req.quality()))
                    if (MediaPeer* peer = s.receivingPeer())
                        peer->selectVideoLayer(trackSid, *layer);
        setTrackEnabled(s, trackSid, !req.disabled());
    }
}

void Room::sendPermissionUpdate(ParticipantSession& subscriber, const std::string& publisherSid,
    const std::string& trackSid, bool allowed)
{
    zadivur::SignalResponse r;
    auto* u = r.mutable_subscription_permission_update();
    u->set_participant_sid(publisherSid);
    u->set_track_sid(trackSid);
    u->set_allowed(allowed);
    send(subscriber, r);
}

void Room::handleSubscriptionPermission(
    ParticipantSession& publisher, const zadivur::SubscriptionPermission& req)
{
    publisher.subscriptionPermission = req;
    // Revoked subscriptions stop at once; granted ones that were wanted start.
    for (auto& o : sessions_) {
        if (o.get() == &publisher)
            continue;
        bool changed = false;
        for (auto& t : publisher.tracks) {
            const std::string& trackSid = t.info.sid();
            if (!t.published)
                continue;
            const bool allowed = subscriptionAllowed(req, o->sid, o->identity, trackSid);
            if (!allowed && o->subscribedTrackSids.count(trackSid)) {
                unsubscribe(*o, trackSid);
                o->deniedTrackSids.insert(trackSid);
                sendPermissionUpdate(*o, publisher.sid, trackSid, false);
                changed = true;
            } else if (allowed && o->deniedTrackSids.count(trackSid)) {
                sendPermissionUpdate(*o, publisher.sid, trackSid, true);
                subscribe(*o, publisher, t);
                changed = true;
            }
        }
        if (changed)
            negotiateSubscriber(*o);
    }
}

void Room::handleMetadata(ParticipantSession& s, const zadivur::UpdateParticipantMetadata& req)
{
    if (!s.permission.can_update_metadata()) {
        zadivur::SignalResponse r;
        auto* rr = r.mutable_request_response();
        rr->set_request_id(req.request_id());
        rr->set_reason(zadivur::RequestResponse::NOT_ALLOWED);
        rr->set_message("participant does not have permission to update metadata");
        *rr->mutable_update_metadata() = req;
        send(s, r);
        return;
    }
    // Fields not given arrive empty and mean "unchanged".
    if (!req.metadata().empty())
        s.metadata = req.metadata();
    if (!req.name().empty())
        s.name = req.name();
    for (const auto& [k, v] : req.attributes()) {
        if (v.empty())
            s.attributes.erase(k);
        else
            s.attributes[k] = v;
    }
    ++s.version;
    broadcastUpdate(s);
}

void Room::handleSyncState(ParticipantSession& s, const zadivur::SyncState& sync)
{
    // Reliable packets the resumed receiver missed go out again, in their order.
    std::map<std::string, uint32_t> lastSeq;
    for (const auto& state : sync.datachannel_receive_states())
        lastSeq[state.publisher_sid()] = state.last_seq();
    // Held packets are among them; nothing newer went out meanwhile, so the order holds.
    sendReliableBacklog(s, s.sentReliable.missed(lastSeq, std::chrono::steady_clock::now()));
    if (sync.has_subscription() && !sync.subscription().track_sids().empty()) {
        const auto& sub = sync.subscription();
        for (const auto& trackSid : sub.track_sids()) {
            if (!sub.subscribe()) {
                unsubscribe(s, trackSid);
                continue;
            }
            for (auto& o : sessions_)
                if (SessionTrack* t = o->trackBySid(trackSid); t && t->published && o.get() != &s)
                    subscribe(s, *o, *t);
        }
    }
    for (const auto& trackSid : sync.track_sids_disabled())
        setTrackEnabled(s, trackSid, false);
    if (s.awaitingSyncState) {
        s.awaitingSyncState = false;
        s.restartIceOnNextOffer = true;
        s.outstandingOfferId.reset(); // the client dropped its pending offer state on resume
        negotiateSubscriber(s);
    }
}

void Room::sendReliableBacklog(ParticipantSession& s, const std::vector<std::string>& packets)
{
    s.holdingReliable = false;
    if (s.holdTimer)
        s.holdTimer->stop(); // kept: this may run from its own time-out
    if (packets.empty())
        return;
    logLine("room " + name_ + ": resending " + std::to_string(packets.size()) + " data packets to " + s.sid);
    if (MediaPeer* peer = s.receivingPeer())
        for (const auto& bytes : packets)
            peer->sendData(true, QByteArray(bytes.data(), qsizetype(bytes.size())));
}

void Room::handleSimulate(ParticipantSession& s, const zadivur::SimulateScenario& sim)
{
    using S = zadivur::SimulateScenario;
    switch (sim.scenario_case()) {
    case S::kSpeakerUpdate: {
        zadivur::SignalResponse r;
        auto* sp = r.mutable_speakers_changed()->add_speakers();
        sp->set_sid(s.sid);
        sp->set_level(1.0f);
        sp->set_active(true);
        for (auto& o : sessions_)
            send(*o, r);
        const std::string sid = s.sid;
        QTimer::singleShot(std::chrono::seconds(std::max(0, sim.speaker_update())), this, [this, sid] {
            zadivur::SignalResponse off;
            auto* sp = off.mutable_speakers_changed()->add_speakers();
            sp->set_sid(sid);
            sp->set_active(false);
            for (auto& o : sessions_)
                send(*o, off);
        });
        break;
    }
    case S::kNodeFailure:
        s.forgotten = true;
        s.closeSocket(true);
        depart(s.sid, std::nullopt, true);
        break;
    case S::kMigration:
        s.sendLeave(zadivur::LeaveRequest::RESUME, zadivur::MIGRATION, settings_.jsonFrames || s.jsonFrames);
        s.closeSocket(false);
        holdForResume(s);
        break;
    case S::kServerLeave:
        depart(s.sid, zadivur::SERVER_SHUTDOWN, false);
        break;
    case S::kSwitchCandidateProtocol:
        if (sim.switch_candidate_protocol() == zadivur::TLS)
            logLine("room " + name_ + ": TLS candidates are not supported");
        else
            logLine("room " + name_ + ": candidate protocol switch asked by " + s.sid);
        break;
    case S::kDisconnectSignalOnResume:
    case S::kDisconnectSignalOnResumeNoMessages:
        // The signal connection drops now, and once more when the client resumes.
        s.dropOnResume = sim.scenario_case() == S::kDisconnectSignalOnResume
            ? ParticipantSession::ResumeDrop::AfterAnswer
            : ParticipantSession::ResumeDrop::Silently;
        dropSignalConnection(s.identity, true);
        break;
    case S::kSubscriberBandwidth:
        logLine("room " + name_ + ": subscriber bandwidth simulation is not supported");
        break;
    case S::kLeaveRequestFullReconnect:
        s.sendLeave(
            zadivur::LeaveRequest::RECONNECT, zadivur::UNKNOWN_REASON, settings_.jsonFrames || s.jsonFrames);
        s.closeSocket(false);
        holdForResume(s);
        break;
    default:
        break;
    }
}

void Room::sendCandidate(const std::string& sid, const std::string& candidate, zadivur::SignalTarget target)
{
    ParticipantSession* s = findBySid(sid);
    if (!s)
        return;
    zadivur::SignalResponse r;
    r.mutable_trickle()->set_candidateinit(candidate);
    r.mutable_trickle()->set_target(target);
    send(*s, r);
}

void Room::onPeerConnected(const std::string& sid)
{
    ParticipantSession* s = findBySid(sid);
    if (!s || s->state == zadivur::ParticipantInfo::ACTIVE)
        return;
    MediaPeer* primary = s->primaryPeer(settings_.subscriberPrimary);
    (void)primary; // either PC connecting proves the client reached the media side
    s->state = zadivur::ParticipantInfo::ACTIVE;
    ++s->version;
    nlohmann::ordered_json line { { "room", name_ }, { "participant", s->identity },
        { "participantID", s->sid } };
    logLine("participant active " + line.dump());
    broadcastUpdate(*s);
}

void Room::onData(const std::string& sid, bool reliable, const QByteArray& bytes)
{
    ParticipantSession* s = findBySid(sid);
    if (!s)
        return;
    zadivur::DataPacket packet;
    if (!packet.ParseFromArray(bytes.constData(), int(bytes.size()))) {
        logLine("room " + name_ + ": malformed data packet from " + sid + " dropped");
        return;
    }
    std::vector<DataPeer> others;
    for (const auto& o : sessions_)
        others.push_back({ o->sid, o->identity });
    DataRoute route = routeDataPacket(
        packet, reliable, s->permission.can_publish_data(), { s->sid, s->identity }, others, sequences_);
    if (route.drop == DataDrop::NotAllowed) {
        logLine("room " + name_ + ": data from " + sid + " dropped (no permission to publish data)");
        return;
    }
    if (route.drop == DataDrop::Repeat)
        return;
    std::string out = packet.SerializeAsString();
    QByteArray outBytes(out.data(), qsizetype(out.size()));
    const auto now = std::chrono::steady_clock::now();
    for (const auto& recipient : route.recipientSids) {
        ParticipantSession* r = findBySid(recipient);
        if (!r)
            continue;
        if (reliable && r->holdingReliable && packet.sequence() != 0) {
            r->sentReliable.record(s->sid, packet.sequence(), out, now, false);
            continue;
        }
        if (reliable)
            r->sentReliable.record(s->sid, packet.sequence(), out, now);
        if (r->receivingPeer() && !r->mediaBlocked && !r->dataDropped)
            r->receivingPeer()->sendData(reliable, outBytes);
    }
}

void Room::broadcastInfo(const zadivur::ParticipantInfo& info, bool hidden, const std::string& exceptSid)
{
    zadivur::SignalResponse r;
    *r.mutable_update()->add_participants() = info;
    for (auto& o : sessions_) {
        if (o->sid == exceptSid)
            continue;
        if (hidden && o->sid != info.sid())
            continue;
        send(*o, r);
    }
}

void Room::broadcastUpdate(const ParticipantSession& subject)
{
    broadcastInfo(subject.info(), subject.permission.hidden());
}

void Room::scheduleUpdate(ParticipantSession& subject)
{
    if (std::exchange(subject.updatePending, true))
        return;
    QTimer::singleShot(0, this, [this, sid = subject.sid] {
        ParticipantSession* p = findBySid(sid);
        if (p && std::exchange(p->updatePending, false))
            broadcastUpdate(*p);
    });
}

void Room::broadcastRoomUpdate()
{
    zadivur::SignalResponse r;
    *r.mutable_room_update()->mutable_room() = roomInfo();
    for (auto& o : sessions_)
        send(*o, r);
}

void Room::depart(
    const std::string& sid, std::optional<zadivur::DisconnectReason> leaveReason, bool abortSocket)
{
    auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& s) { return s->sid == sid; });
    if (it == sessions_.end())
        return;
    std::unique_ptr<ParticipantSession> s = std::move(*it);
    sessions_.erase(it);
    if (leaveReason)
        s->sendLeave(zadivur::LeaveRequest::DISCONNECT, *leaveReason, settings_.jsonFrames || s->jsonFrames);
    s->closeSocket(abortSocket);
    s->closePeers();
    s->resumeTimer.reset();
    sequences_.forget(s->sid);
    for (auto& o : sessions_)
        for (const auto& t : s->tracks)
            unsubscribe(*o, t.info.sid());
    s->state = zadivur::ParticipantInfo::DISCONNECTED;
    zadivur::ParticipantInfo info = s->info();
    if (leaveReason)
        info.set_disconnect_reason(*leaveReason);
    broadcastInfo(info, s->permission.hidden());
    bool hadTracks
        = std::any_of(s->tracks.begin(), s->tracks.end(), [](const auto& t) { return t.published; });
    for (auto& o : sessions_)
        if (hadTracks && !o->v1)
            negotiateSubscriber(*o);
    broadcastRoomUpdate();
    // Peers may still deliver queued events; they look sessions up by sid and find none.
    s.reset();
    if (sessions_.empty())
        emit becameEmpty();
}

bool Room::removeParticipant(const std::string& identity, zadivur::DisconnectReason reason)
{
    ParticipantSession* s = findByIdentity(identity);
    if (!s)
        return false;
    logLine("room " + name_ + ": participant " + s->sid + " removed");
    depart(s->sid, reason, false);
    return true;
}

bool Room::updateParticipant(const std::string& identity, const ParticipantChange& change)
{
    ParticipantSession* s = findByIdentity(identity);
    if (!s)
        return false;
    if (!change.metadata.empty())
        s->metadata = change.metadata;
    if (!change.name.empty())
        s->name = change.name;
    for (const auto& [k, v] : change.attributes) {
        if (v.empty())
            s->attributes.erase(k);
        else
            s->attributes[k] = v;
    }
    zadivur::ParticipantPermission permission = s->permission;
    if (change.canPublish)
        permission.set_can_publish(*change.canPublish);
    if (change.canSubscribe)
        permission.set_can_subscribe(*change.canSubscribe);
    if (change.canPublishData)
        permission.set_can_publish_data(*change.canPublishData);
    if (change.canUpdateMetadata)
        permission.set_can_update_metadata(*change.canUpdateMetadata);
    const std::string sid = s->sid;
    applyPermission(*s, permission);
    if (ParticipantSession* p = findBySid(sid)) {
        ++p->version;
        broadcastUpdate(*p);
    }
    return true;
}

void Room::applyPermission(ParticipantSession& s, const zadivur::ParticipantPermission& permission)
{
    const bool publishRevoked = s.permission.can_publish() && !permission.can_publish();
    const bool subscribeChanged = s.permission.can_subscribe() != permission.can_subscribe();
    s.permission = permission;
    if (publishRevoked) {
        logLine("room " + name_ + ": publishing revoked for " + s.sid);
        std::vector<std::string> published;
        for (const auto& t : s.tracks)
            if (t.published)
                published.push_back(t.info.sid());
        std::erase_if(s.tracks, [](const SessionTrack& t) { return !t.published; });
        for (const auto& trackSid : published) {
            unpublishTrack(s, trackSid);
            zadivur::SignalResponse r;
            r.mutable_track_unpublished()->set_track_sid(trackSid);
            send(s, r);
        }
    }
    if (!subscribeChanged)
        return;
    if (!permission.can_subscribe()) {
        const std::set<std::string> subscribed = s.subscribedTrackSids;
        for (const auto& trackSid : subscribed)
            unsubscribe(s, trackSid);
    } else if (s.autoSubscribe) {
        for (auto& o : sessions_)
            if (o.get() != &s)
                for (auto& t : o->tracks)
                    if (t.published)
                        subscribe(s, *o, t);
    }
    negotiateSubscriber(s);
}

bool Room::injectData(ParticipantSession& to, const nlohmann::json& request, std::string& error)
{
    WireFields fields(request);
    const std::string from = fields.string("from_identity", "stranger");
    const std::string fromSid = fields.string("from_sid");
    const std::string payload = fields.string("payload");
    const std::string topic = fields.string("topic");
    const bool reliable = fields.boolean("reliable", true);
    if (!fields.ok()) {
        error = fields.error();
        return false;
    }
    MediaPeer* peer = to.receivingPeer();
    if (!peer) {
        error = "no media connection";
        return false;
    }
    zadivur::DataPacket packet;
    packet.set_kind(reliable ? zadivur::DataPacket::RELIABLE : zadivur::DataPacket::LOSSY);
    packet.set_participant_identity(from);
    packet.set_participant_sid(fromSid.empty() ? mintId("PA_") : fromSid);
    if (reliable)
        packet.set_sequence(++injectedSequence_);
    auto* user = packet.mutable_user();
    user->set_participant_identity(from);
    user->set_participant_sid(packet.participant_sid());
    user->set_payload(payload);
    if (!topic.empty())
        user->set_topic(topic);
    const std::string bytes = packet.SerializeAsString();
    logLine("room " + name_ + ": injected a data packet from " + logQuoted(from) + " to " + to.sid);
    peer->sendData(reliable, QByteArray(bytes.data(), qsizetype(bytes.size())));
    return true;
}

void Room::closeAll(zadivur::DisconnectReason reason)
{
    std::vector<std::string> sids;
    for (const auto& s : sessions_)
        sids.push_back(s->sid);
    for (const auto& sid : sids)
        depart(sid, reason, false);
}

bool Room::control(const nlohmann::json& request, std::string& error)
{
    WireFields fields(request);
    const std::string action = fields.string("action");
    const std::string identity = fields.string("identity");
    const std::string leaveAction = fields.string("leave_action", "DISCONNECT");
    const std::string leaveReason = fields.string("reason", "UNKNOWN_REASON");
    const bool on = fields.boolean("on", true);
    const nlohmann::json* response = fields.object("response");
    if (!fields.ok()) {
        error = fields.error();
        return false;
    }
    if (action == "impair") {
        WireFields c(request);
        LinkConditions conditions;
        conditions.delay = std::chrono::milliseconds(c.integer("delay_ms", 0, 10000, 0));
        conditions.lossPercent = int(c.integer("loss_percent", 0, 100, 0));
        conditions.rateKbps = c.integer("rate_kbps", 0, 10'000'000, 0);
        if (!c.ok()) {
            error = c.error();
            return false;
        }
        if (!setLinkConditions(identity, conditions)) {
            error = "unknown identity";
            return false;
        }
        return true;
    }
    ParticipantSession* s = findByIdentity(identity);
    if (!s) {
        error = "unknown identity";
        return false;
    }
    if (action == "drop_socket" || action == "close_socket") {
        if (!dropSignalConnection(s->identity, action == "drop_socket")) {
            error = "not connected";
            return false;
        }
        return true;
    }
    if (action == "leave") {
        zadivur::LeaveRequest::Action a = zadivur::LeaveRequest::DISCONNECT;
        zadivur::DisconnectReason reason = zadivur::UNKNOWN_REASON;
        zadivur::LeaveRequest::Action_Parse(leaveAction, &a);
        zadivur::DisconnectReason_Parse(leaveReason, &reason);
        if (a == zadivur::LeaveRequest::DISCONNECT) {
            depart(s->sid, reason, false);
        } else {
            s->sendLeave(a, reason, settings_.jsonFrames || s->jsonFrames);
            s->closeSocket(false);
            holdForResume(*s);
        }
        return true;
    }
    if (action == "malformed_frame") {
        if (s->socket)
            s->socket->sendBinaryMessage(QByteArray("\xff\xff\xff\xff\x0f", 5));
        return true;
    }
    if (action == "push") {
        zadivur::SignalResponse r;
        auto status = google::protobuf::util::JsonStringToMessage(
            response ? response->dump() : std::string("{}"), &r);
        if (!status.ok()) {
            error = "response is not a SignalResponse";
            return false;
        }
        send(*s, r);
        return true;
    }
    if (action == "block_media" || action == "pause_media") {
        (action == "block_media" ? s->mediaBlocked : s->mediaPaused) = on;
        if (MediaPeer* peer = s->receivingPeer())
            for (const auto& trackSid : s->subscribedTrackSids)
                peer->setForwardingEnabled(
                    trackSid, !s->mediaBlocked && !s->mediaPaused && !s->disabledTrackSids.count(trackSid));
        return true;
    }
    if (action == "drop_data") {
        s->dataDropped = on;
        return true;
    }
    if (action == "inject_data")
        return injectData(*s, request, error);
    if (action == "rejoin_announce") {
        // As a same-identity rejoin that takes over the held record: same sid, no leave or join,
        // only the rejoin mark changes.
        WireFields markField(request);
        std::string mark = markField.string("mark");
        if (!markField.ok()) {
            error = markField.error();
            return false;
        }
        if (mark.empty())
            mark = std::to_string(nowMs());
        ParticipantChange change;
        change.attributes["kovra.announce"] = mark;
        return updateParticipant(s->identity, change);
    }
    error = "unknown action";
    return false;
}

} // namespace kovra::zadivur_server
