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
    // At the end of this turn, or a spacing after the last one: what changes meanwhile joins it.
    const auto now = std::chrono::steady_clock::now();
    const auto due = subject.lastScheduledUpdate
        ? std::max(now, *subject.lastScheduledUpdate + settings_.limits.participantUpdateSpacing)
        : now;
    QTimer::singleShot(std::chrono::ceil<std::chrono::milliseconds>(due - now), this, [this, sid = subject.sid] {
        ParticipantSession* p = findBySid(sid);
        if (p && std::exchange(p->updatePending, false)) {
            p->lastScheduledUpdate = std::chrono::steady_clock::now();
            broadcastUpdate(*p);
        }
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

} // namespace kovra::zadivur_server
