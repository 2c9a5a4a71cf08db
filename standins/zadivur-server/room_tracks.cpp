// A room's tracks: publishing, the offers and answers of both peer connections, subscriptions,
// track settings, subscription permissions, metadata and a resumed client's state.
#include "admission_policy.h"
#include "ids.h"
#include "resume_policy.h"
#include "room.h"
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

// The forwarded tracks a description sends and their sections ("TR_x in video3, ..."), for the
// log: a subscriber that never sees a track shows there whether a section of it was negotiated.
std::string placedTracks(const std::vector<SdpSection>& sections)
{
    std::string placed;
    for (const auto& section : sections)
        if (section.sending() && !section.msidTrack.empty())
            placed += (placed.empty() ? "" : ", ") + section.msidTrack + " in " + section.mid;
    return placed.empty() ? std::string("no track") : placed;
}

} // namespace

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
    if (!mayPublishTrack(s.permission, req.type(), req.source())) {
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
        if (sec.sending() && sec.kind == kind && sec.msidTrack == track.cid)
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
    logLine("room " + name_ + ": offer #" + std::to_string(id) + " from " + sid + " ("
        + std::to_string(s.lastOfferSections.size()) + " sections)");
    s.answerer->answerOffer(offer.sdp(), [this, sid, id, iceRestart](std::string answerSdp) {
        ParticipantSession* p = findBySid(sid);
        if (!p || settings_.withholdAnswers)
            return;
        logLine("room " + name_ + ": answer #" + std::to_string(id) + " to " + sid + " sends "
            + placedTracks(parseSdpSections(answerSdp)));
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
        logLine("room " + name_ + ": offer #" + std::to_string(id) + " to " + sid + " sends "
            + placedTracks(p->lastServerOfferSections));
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

} // namespace kovra::zadivur_server
