#include "parlane/token/token_source.h"

#include "parlane/token/token_claims.h"
#include "parlane/types/coding_error.h"
#include "parlane/types/json_text.h"

#include <nlohmann/json.hpp>

namespace parlane {
namespace {

std::string requiredText(const nlohmann::json& json, const char* key)
{
    auto value = optionalJsonText(json, key);
    if (!value)
        throw DecodingError(std::string("\"") + key + "\" is missing");
    return *value;
}

} // namespace

TokenSourceRequest TokenRequestOptions::toRequest() const
{
    TokenSourceRequest request;
    request.roomName = roomName;
    request.participantName = participantName;
    request.participantIdentity = participantIdentity;
    request.participantMetadata = participantMetadata;
    request.participantAttributes = participantAttributes;
    RoomConfiguration configuration;
    if (agentName || agentMetadata || agentDeployment)
        configuration.agents
            = std::vector<RoomAgentDispatch> { { agentName, agentMetadata, agentDeployment } };
    request.roomConfiguration = configuration;
    return request;
}

nlohmann::json TokenSourceRequest::toJson() const
{
    auto json = nlohmann::json::object();
    if (roomName)
        json["room_name"] = *roomName;
    if (participantName)
        json["participant_name"] = *participantName;
    if (participantIdentity)
        json["participant_identity"] = *participantIdentity;
    if (participantMetadata)
        json["participant_metadata"] = *participantMetadata;
    if (participantAttributes)
        json["participant_attributes"] = nlohmann::json(*participantAttributes);
    if (roomConfiguration)
        json["room_config"] = parlane::toJson(*roomConfiguration);
    return json;
}

TokenSourceResponse TokenSourceResponse::fromJson(const nlohmann::json& json)
{
    if (!json.is_object())
        throw DecodingError("token response is not a JSON object");
    TokenSourceResponse response;
    const auto url = QString::fromStdString(requiredText(json, "server_url"));
    response.serverURL = QUrl(url, QUrl::StrictMode);
    if (url.isEmpty() || !response.serverURL.isValid())
        throw DecodingError("\"server_url\" is not a URL");
    response.participantToken = requiredText(json, "participant_token");
    response.participantName = optionalJsonText(json, "participant_name");
    response.roomName = optionalJsonText(json, "room_name");
    return response;
}

bool TokenSourceResponse::dispatchesAgent() const
{
    try {
        const auto claims = tokenClaimsFromUnverified(participantToken);
        return claims.roomConfiguration && claims.roomConfiguration->agents
            && !claims.roomConfiguration->agents->empty();
    } catch (...) {
        return false;
    }
}

bool TokenSourceResponse::hasValidToken(
    std::chrono::duration<double> tolerance, std::chrono::system_clock::time_point now) const
{
    TokenClaims claims;
    try {
        claims = tokenClaimsFromUnverified(participantToken);
    } catch (...) {
        return false;
    }
    const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    if (nowSeconds < double(claims.nbf) || claims.exp == 0)
        return false; // not valid yet, or no expiry (however large the tolerance)
    return nowSeconds + tolerance.count() < double(claims.exp);
}

LiteralTokenSource::LiteralTokenSource(QUrl serverURL, std::string participantToken,
    std::optional<std::string> participantName, std::optional<std::string> roomName)
    : m_response { std::move(serverURL), std::move(participantToken), std::move(participantName),
        std::move(roomName) }
{
}

void TokenSourceFixed::fetch(CompletionHandler<TokenSourceResponse> completion)
{
    startWithCompletion<TokenSourceResponse>([this] { return fetch(); }, std::move(completion));
}

void TokenSourceConfigurable::fetch(
    TokenRequestOptions options, CompletionHandler<TokenSourceResponse> completion)
{
    startWithCompletion<TokenSourceResponse>(
        [this, options = std::move(options)] { return fetch(options); }, std::move(completion));
}

QCoro::Task<TokenSourceResponse> LiteralTokenSource::fetch()
{
    co_return TokenSourceResponse(m_response);
}

} // namespace parlane
