// The token servers an agent application asks for connection details: the application's own
// ("/api/token", the service bearer) and the development one ("/api/v2/sandbox/connection-details",
// a sandbox id in "X-Sandbox-ID"). Both answer with a participant token the relay media server
// accepts, carrying the requested room configuration (agent dispatch) as its "roomConfig" claim.
#include "access_token.h"
#include "cloud_server.h"
#include "http_request.h"
#include "wire_json.h"

#include <QDateTime>
#include <QRandomGenerator>

namespace kovra::cloud {
namespace {

using zadivur_server::HttpRequest;
using zadivur_server::WireFields;

constexpr std::size_t kMaxRecordedRequests = 64;

std::string tokenError(const std::string& text)
{
    return nlohmann::json { { "error", text } }.dump();
}

std::string randomSuffix()
{
    return QString::number(QRandomGenerator::system()->generate() % 1000000).toStdString();
}

} // namespace

std::optional<CloudServer::Reply> CloudServer::tokenServerRoute(const HttpRequest& request)
{
    const bool development = request.path == kDevelopmentTokenPath;
    if (!development && request.path != kTokenServerPath)
        return std::nullopt;
    tokenRequests.push_back({ request.method, request.path, request.body.toStdString(),
        request.header("content-type"), request.header("x-sandbox-id") });
    while (tokenRequests.size() > kMaxRecordedRequests)
        tokenRequests.erase(tokenRequests.begin());
    if (request.method != "POST")
        return Reply { 405, tokenError("method not allowed") };
    const bool allowed = development ? !settings_.sandboxId.empty()
            && constantTimeEquals(request.header("x-sandbox-id"), settings_.sandboxId)
                                     : bearerOk(request);
    if (!allowed)
        return Reply { 401, tokenError("unauthorized") };
    Reply reply = tokenServerStatus != 0
        ? Reply { tokenServerStatus, tokenServerBody.empty() ? tokenError("refused") : tokenServerBody }
        : connectionDetails(request);
    reply.delayMs = tokenServerDelayMs;
    return reply;
}

CloudServer::Reply CloudServer::connectionDetails(const HttpRequest& request)
{
    std::string error;
    const auto body = zadivur_server::parseWireObject(request.body.toStdString(), error);
    if (!body)
        return { 400, tokenError("body must be a JSON object") };
    WireFields f(*body);
    std::string room = f.string("room_name");
    std::string identity = f.string("participant_identity");
    const std::string name = f.string("participant_name");
    const std::string metadata = f.string("participant_metadata");
    const auto attributes = f.stringMap("participant_attributes");
    const nlohmann::json* config = f.object("room_config");
    if (!f.ok())
        return { 400, tokenError(f.error()) };
    if (room.empty())
        room = "room-" + randomSuffix();
    if (identity.empty())
        identity = "user-" + randomSuffix();

    zadivur_server::AccessClaims claims;
    claims.issuer = settings_.relayKey;
    claims.identity = identity;
    claims.name = name;
    claims.metadata = metadata;
    claims.attributes = attributes;
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    claims.notBefore = now - 10;
    claims.expiresAt = now + std::max<int64_t>(1, tokenServerTtlSeconds);
    claims.video.room = room;
    claims.video.roomJoin = true;
    claims.video.canUpdateOwnMetadata = true;
    if (config)
        claims.roomConfig = config->dump();
    nlohmann::json answer { { "server_url", settings_.relayUrl },
        { "participant_token", zadivur_server::mintAccessToken(claims, settings_.relaySecret) },
        { "room_name", room } };
    if (!name.empty())
        answer["participant_name"] = name;
    return { 200, answer.dump() };
}

} // namespace kovra::cloud
