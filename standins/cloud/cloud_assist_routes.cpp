// The assist service: a remote-help session by its code, its status, the grant that gives the
// host's leg a token for the session's room, and the revoke. Tests open sessions, script the next
// status answers and read the calls made.
#include "access_token.h"
#include "cloud_server.h"
#include "http_request.h"
#include "wire_json.h"

#include <QDateTime>

namespace kovra::cloud {

using zadivur_server::HttpRequest;

namespace {

std::string codeOf(const HttpRequest& request)
{
    std::string error;
    const auto body = zadivur_server::parseWireObject(request.body.toStdString(), error);
    if (!body || !body->contains("code") || !(*body)["code"].is_string())
        return {};
    return (*body)["code"].get<std::string>();
}

std::string roomToken(const CloudSettings& settings, const std::string& room, const std::string& identity,
    bool publish, int64_t ttl)
{
    zadivur_server::AccessClaims claims;
    claims.issuer = settings.relayKey;
    claims.identity = identity;
    claims.name = identity;
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    claims.notBefore = now - 10;
    claims.expiresAt = now + std::max<int64_t>(ttl, 60) + 600;
    claims.video.room = room;
    claims.video.roomJoin = true;
    claims.video.canPublish = publish;
    claims.video.canSubscribe = true;
    claims.video.canPublishData = true;
    return zadivur_server::mintAccessToken(claims, settings.relaySecret);
}

} // namespace

std::string CloudServer::openAssistSession(const std::string& code, const std::string& helper, int64_t ttl)
{
    AssistSession session;
    session.helper = helper;
    session.ttl = ttl;
    session.room = "assist-" + code;
    assistSessions[code] = session;
    return session.room;
}

std::optional<std::string> CloudServer::assistHelperToken(const std::string& code) const
{
    const auto it = assistSessions.find(code);
    if (it == assistSessions.end())
        return std::nullopt;
    return roomToken(settings_, it->second.room, "assist-helper-" + code, false, it->second.ttl);
}

std::optional<CloudServer::Reply> CloudServer::assistRoute(const HttpRequest& request)
{
    if (!request.path.starts_with("/assist/"))
        return std::nullopt;
    while (assistCalls.size() >= 500)
        assistCalls.pop_front();
    if (request.path == "/assist/control-status") {
        if (request.method != "GET")
            return Reply { 405, R"({"error":"method not allowed"})" };
        const std::string code
            = zadivur_server::queryValue(zadivur_server::parseQuery(request.rawQuery), "c").value_or("");
        assistCalls.push_back("status " + code);
        if (!assistStatusScript.empty()) {
            const ScriptedReply scripted = assistStatusScript.front();
            assistStatusScript.pop_front();
            if (scripted.status == 0) {
                Reply silent;
                silent.silent = true;
                return silent;
            }
            return Reply { scripted.status, scripted.body };
        }
        const auto it = assistSessions.find(code);
        if (it == assistSessions.end())
            return Reply { 404, R"({"status":"gone"})" };
        nlohmann::json answer { { "status", it->second.status }, { "expiresIn", it->second.ttl } };
        if (!it->second.helper.empty())
            answer["helper"] = it->second.helper;
        return Reply { 200, answer.dump() };
    }
    if (request.method != "POST")
        return Reply { 405, R"({"error":"method not allowed"})" };
    const std::string code = codeOf(request);
    const auto it = assistSessions.find(code);
    if (request.path == "/assist/grant-control") {
        assistCalls.push_back("grant " + code);
        if (it == assistSessions.end() || it->second.status != "waiting")
            return Reply { 409, R"({"ok":false,"status":"gone"})" };
        AssistSession& session = it->second;
        session.status = "granted";
        ++session.grants;
        const nlohmann::json answer { { "ok", true }, { "status", "granted" }, { "ttl", session.ttl },
            { "url", settings_.relayUrl }, { "room", session.room },
            { "token", roomToken(settings_, session.room, "mac-host-assist-" + code, true, session.ttl) } };
        return Reply { 200, answer.dump() };
    }
    if (request.path == "/assist/revoke-control") {
        assistCalls.push_back("revoke " + code);
        if (it == assistSessions.end())
            return Reply { 404, R"({"ok":false})" };
        if (it->second.status == "granted")
            it->second.status = "revoked";
        ++it->second.revokes;
        return Reply { 200, R"({"ok":true})" };
    }
    return Reply { 404, R"({"error":"not found"})" };
}

} // namespace kovra::cloud
