#include "participant_session.h"

#include "server_log.h"

#include <QDateTime>
#include <google/protobuf/util/json_util.h>

namespace kovra::zadivur_server {

zadivur::ParticipantInfo::Kind participantKind(const std::string& kind)
{
    if (kind == "agent")
        return zadivur::ParticipantInfo::AGENT;
    if (kind == "ingress")
        return zadivur::ParticipantInfo::INGRESS;
    if (kind == "egress")
        return zadivur::ParticipantInfo::EGRESS;
    if (kind == "sip")
        return zadivur::ParticipantInfo::SIP;
    return zadivur::ParticipantInfo::STANDARD;
}

ParticipantSession::ParticipantSession(
    const AccessClaims& claims_, const JoinParams& params, std::string sid_)
    : sid(std::move(sid_))
    , identity(claims_.identity)
    , name(claims_.name)
    , metadata(params.metadata.empty() ? claims_.metadata : params.metadata)
    , attributes(claims_.attributes)
    , joinedAtMs(QDateTime::currentMSecsSinceEpoch())
    , clientProtocol(params.clientInfo.client_protocol())
    , v1(params.path == SignalPath::V1)
    , autoSubscribe(params.autoSubscribe)
    , adaptiveStream(params.adaptiveStream)
    , jsonFrames(params.jsonFrames)
{
    claims = claims_;
    for (const auto& [k, v] : params.attributes)
        attributes[k] = v;
    const VideoGrant& g = claims_.video;
    permission.set_can_publish(g.canPublish);
    permission.set_can_subscribe(g.canSubscribe);
    permission.set_can_publish_data(g.canPublishData);
    permission.set_can_update_metadata(g.canUpdateOwnMetadata);
    permission.set_hidden(g.hidden);
    for (int s : g.canPublishSources)
        permission.add_can_publish_sources(zadivur::TrackSource(s));
}

zadivur::ParticipantInfo ParticipantSession::info() const
{
    zadivur::ParticipantInfo p;
    p.set_sid(sid);
    p.set_identity(identity);
    p.set_name(name);
    p.set_metadata(metadata);
    for (const auto& [k, v] : attributes)
        (*p.mutable_attributes())[k] = v;
    p.set_state(state);
    p.set_kind(participantKind(claims.kind));
    p.set_joined_at(joinedAtMs / 1000);
    p.set_joined_at_ms(joinedAtMs);
    p.set_client_protocol(clientProtocol);
    p.set_version(version);
    *p.mutable_permission() = permission;
    bool publisher = false;
    for (const auto& t : tracks)
        if (t.published) {
            *p.add_tracks() = t.info;
            publisher = true;
        }
    p.set_is_publisher(publisher);
    return p;
}

void ParticipantSession::send(const zadivur::SignalResponse& response, bool json)
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState || slowReader)
        return;
    std::string bytes;
    if (json)
        google::protobuf::util::MessageToJsonString(response, &bytes);
    else
        bytes = response.SerializeAsString();
    // A client that stops reading would have the server queue for it without end.
    const qint64 frame = qint64(bytes.size()) + (bytes.size() < 126 ? 2 : bytes.size() < 65536 ? 4 : 10);
    if (queueLimit > 0 && queuedBytes > 0 && queuedBytes + frame > queueLimit) {
        logLine("participant " + logQuoted(identity) + " (" + sid + ") reads too slowly: "
            + std::to_string(queuedBytes) + " bytes queued; signal connection dropped");
        slowReader = true;
        QPointer<QWebSocket> s = socket;
        QTimer::singleShot(0, s, [s] {
            if (s)
                s->abort();
        });
        return;
    }
    queuedBytes += frame;
    if (json)
        socket->sendTextMessage(QString::fromStdString(bytes));
    else
        socket->sendBinaryMessage(QByteArray(bytes.data(), qsizetype(bytes.size())));
}

void ParticipantSession::sendLeave(
    zadivur::LeaveRequest::Action action, zadivur::DisconnectReason reason, bool json)
{
    zadivur::SignalResponse r;
    auto* leave = r.mutable_leave();
    leave->set_action(action);
    leave->set_reason(reason);
    leave->set_can_reconnect(action != zadivur::LeaveRequest::DISCONNECT);
    send(r, json);
}

void ParticipantSession::closeSocket(bool abort)
{
    QPointer<QWebSocket> s = socket;
    socket = nullptr;
    if (!s)
        return;
    s->disconnect();
    if (abort)
        s->abort();
    else
        s->close();
    s->deleteLater();
}

void ParticipantSession::closePeers()
{
    if (answerer)
        answerer->close();
    if (offerer)
        offerer->close();
}

SessionTrack* ParticipantSession::trackBySid(const std::string& s)
{
    for (auto& t : tracks)
        if (t.info.sid() == s)
            return &t;
    return nullptr;
}

SessionTrack* ParticipantSession::trackByCid(const std::string& c)
{
    for (auto& t : tracks)
        if (t.cid == c)
            return &t;
    return nullptr;
}

} // namespace kovra::zadivur_server
