// Changing a room from outside: removing and updating participants, injected data and the
// control requests of the server's admin interface.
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
            mark = std::to_string(QDateTime::currentMSecsSinceEpoch());
        ParticipantChange change;
        change.attributes["kovra.announce"] = mark;
        return updateParticipant(s->identity, change);
    }
    error = "unknown action";
    return false;
}

} // namespace kovra::zadivur_server
