// Room-service routes (JSON over POST) and the test-control route of SignalServer.
#include "admission_policy.h"
#include "server_log.h"
#include "signal_server.h"
#include "wire_json.h"

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

namespace kovra::zadivur_server {
namespace {

QByteArray twirpError(const std::string& code, const std::string& message)
{
    return QByteArray::fromStdString(nlohmann::json { { "code", code }, { "msg", message } }.dump());
}

nlohmann::json participantJson(const zadivur::ParticipantInfo& info)
{
    std::string text;
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    google::protobuf::util::MessageToJsonString(info, &text, options);
    return nlohmann::json::parse(text, nullptr, false);
}

} // namespace

SignalServer::HttpReply SignalServer::handleRoomService(const std::string& method, const HttpRequest& request)
{
    const QByteArray json = "application/json";
    static const std::map<std::string, AdminAction> methods { { "ListParticipants", AdminAction::List },
        { "UpdateParticipant", AdminAction::Update }, { "RemoveParticipant", AdminAction::Remove },
        { "DeleteRoom", AdminAction::Remove } };
    auto m = methods.find(method);
    if (m == methods.end())
        return { 404, twirpError("bad_route", "no such method"), json };
    std::string parseError;
    const auto body = parseWireObject(request.body.toStdString(), parseError);
    if (!body)
        return { 400, twirpError("malformed", parseError), json };
    WireFields fields(*body);
    const std::string roomName = fields.string("room");
    const std::string identity = fields.string("identity");
    Room::ParticipantChange change;
    change.attributes = fields.stringMap("attributes");
    change.metadata = fields.string("metadata");
    change.name = fields.string("name");
    if (const nlohmann::json* permission = fields.object("permission")) {
        // Members given change the grant, absent ones keep it; protobuf's JSON names or field names.
        WireFields grant(*permission);
        auto flag = [&grant](const char* camel, const char* snake) {
            auto value = grant.optionalBoolean(camel);
            return value ? value : grant.optionalBoolean(snake);
        };
        change.canPublish = flag("canPublish", "can_publish");
        change.canSubscribe = flag("canSubscribe", "can_subscribe");
        change.canPublishData = flag("canPublishData", "can_publish_data");
        change.canUpdateMetadata = flag("canUpdateMetadata", "can_update_metadata");
        if (!grant.ok())
            fields.fail("permission: " + grant.error());
    }
    if (!fields.ok())
        return { 400, twirpError("malformed", fields.error()), json };
    std::string auth = request.header("authorization");
    std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
    Admission admission = decideAdminAdmission(checkToken(token), roomName, m->second);
    if (!admission.admitted())
        return { admission.status,
            twirpError(admission.status == 401 ? "unauthenticated" : "permission_denied", admission.reason),
            json };

    Room* r = room(roomName);
    if (!r)
        return { 404, twirpError("not_found", "room not found"), json };
    if (method == "DeleteRoom") {
        // Everyone is told the room is gone; the empty room is then dropped.
        r->closeAll(zadivur::ROOM_DELETED);
        return { 200, "{}", json };
    }
    if (m->second == AdminAction::List) {
        nlohmann::json out { { "participants", nlohmann::json::array() } };
        for (const auto& p : r->participantInfos())
            out["participants"].push_back(participantJson(p));
        return { 200, QByteArray::fromStdString(out.dump()), json };
    }
    if (m->second == AdminAction::Remove) {
        if (!r->removeParticipant(identity, zadivur::PARTICIPANT_REMOVED))
            return { 404, twirpError("not_found", "participant not found"), json };
        return { 200, "{}", json };
    }
    if (!r->updateParticipant(identity, change))
        return { 404, twirpError("not_found", "participant not found"), json };
    return { 200, QByteArray::fromStdString(participantJson(r->findByIdentity(identity)->info()).dump()),
        json };
}

SignalServer::HttpReply SignalServer::handleTestControl(const HttpRequest& request)
{
    std::string parseError;
    const auto body = parseWireObject(request.body.toStdString(), parseError);
    if (!body)
        return { 400, QByteArray::fromStdString(parseError) };
    WireFields fields(*body);
    const std::string roomName = fields.string("room");
    const std::string action = fields.string("action");
    if (!fields.ok())
        return { 400, QByteArray::fromStdString(fields.error()) };
    std::string auth = request.header("authorization");
    std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
    Admission admission = decideAdminAdmission(checkToken(token), roomName, AdminAction::Update);
    if (!admission.admitted())
        return { admission.status, QByteArray::fromStdString(admission.reason) };
    logLine("test control: " + action);
    if (action == "set") {
        // Read into a copy: a bad member changes nothing.
        ServerSettings s = settings_;
        auto flag = [&](const char* key, bool& target) { target = fields.boolean(key, target); };
        flag("v1", s.v1Enabled);
        flag("json_frames", s.jsonFrames);
        flag("withhold_join", s.withholdJoin);
        flag("withhold_pongs", s.withholdPongs);
        flag("withhold_track_published", s.withholdTrackPublished);
        flag("withhold_answers", s.withholdAnswers);
        flag("refuse_resumes", s.refuseResumes);
        flag("subscriber_primary", s.subscriberPrimary);
        flag("fast_publish", s.fastPublish);
        flag("publish_codecs", s.listPublishCodecs);
        s.pingInterval = int(fields.integer("ping_interval", 0, 3600, s.pingInterval));
        s.pingTimeout = int(fields.integer("ping_timeout", 0, 3600, s.pingTimeout));
        s.resumeWindow
            = std::chrono::seconds(fields.integer("resume_window", 0, 3600, s.resumeWindow.count()));
        if (!fields.ok())
            return { 400, QByteArray::fromStdString(fields.error()) };
        settings_ = s;
        return { 200, "ok" };
    }
    if (action == "fail_next_resume") {
        const std::string how = fields.string("how", "leave_reconnect");
        if (!fields.ok() || (how != "leave_reconnect" && how != "unavailable"))
            return { 400, "how is leave_reconnect or unavailable" };
        failNextResume(how == "unavailable" ? ResumeFailure::Unavailable : ResumeFailure::LeaveReconnect);
        return { 200, "ok" };
    }
    Room* r = room(roomName);
    if (!r)
        return { 404, "room not found" };
    std::string error;
    if (!r->control(*body, error))
        return { 400, QByteArray::fromStdString(error) };
    return { 200, "ok" };
}

} // namespace kovra::zadivur_server
