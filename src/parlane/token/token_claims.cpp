#include "parlane/token/token_claims.h"

#include "parlane/types/coding_error.h"
#include "parlane/types/json_text.h"

#include <QByteArray>
#include <nlohmann/json.hpp>

namespace parlane {
namespace {

std::optional<std::uint32_t> count(const nlohmann::json& json, const char* key)
{
    const auto it = json.find(key);
    if (it == json.end() || it->is_null())
        return std::nullopt;
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
        throw DecodingError(std::string("\"") + key + "\" is not an unsigned 32-bit number");
    return it->get<std::uint32_t>();
}

// A NumericDate; fractions are cut, negative or absent values count as 0.
std::uint64_t seconds(const nlohmann::json& json, const char* key)
{
    const auto it = json.find(key);
    if (it == json.end() || !it->is_number())
        return 0;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    if (it->is_number_integer())
        return it->get<std::int64_t>() > 0 ? std::uint64_t(it->get<std::int64_t>()) : 0;
    const double value = it->get<double>();
    return value > 0 && value < 1.8e19 ? std::uint64_t(value) : 0;
}

} // namespace

RoomConfiguration roomConfigurationFromJson(const nlohmann::json& json)
{
    if (!json.is_object())
        throw DecodingError("room configuration is not an object");
    RoomConfiguration configuration;
    configuration.name = optionalJsonText(json, "name");
    configuration.emptyTimeout = count(json, "empty_timeout");
    configuration.departureTimeout = count(json, "departure_timeout");
    configuration.maxParticipants = count(json, "max_participants");
    configuration.metadata = optionalJsonText(json, "metadata");
    configuration.minPlayoutDelay = count(json, "min_playout_delay");
    configuration.maxPlayoutDelay = count(json, "max_playout_delay");
    if (const auto it = json.find("sync_streams"); it != json.end() && it->is_boolean())
        configuration.syncStreams = it->get<bool>();
    if (const auto it = json.find("agents"); it != json.end() && !it->is_null()) {
        if (!it->is_array())
            throw DecodingError("\"agents\" is not a list");
        std::vector<RoomAgentDispatch> agents;
        for (const auto& entry : *it) {
            if (!entry.is_object())
                throw DecodingError("an agent dispatch is not an object");
            agents.push_back({ optionalJsonText(entry, "agent_name"), optionalJsonText(entry, "metadata"),
                optionalJsonText(entry, "deployment") });
        }
        configuration.agents = std::move(agents);
    }
    return configuration;
}

TokenClaims tokenClaimsFromUnverified(const std::string& token)
{
    const auto first = token.find('.');
    const auto second = first == std::string::npos ? first : token.find('.', first + 1);
    if (second == std::string::npos || token.find('.', second + 1) != std::string::npos)
        throw DecodingError("not a JSON web token");
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromStdString(token.substr(first + 1, second - first - 1)),
        QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw DecodingError("token payload is not base64url");
    const auto payload = nlohmann::json::parse(decoded.decoded.toStdString(), nullptr, false);
    if (!payload.is_object())
        throw DecodingError("token payload is not a JSON object");
    TokenClaims claims;
    claims.identity = optionalJsonText(payload, "sub");
    claims.kind = optionalJsonText(payload, "kind");
    claims.exp = seconds(payload, "exp");
    claims.nbf = seconds(payload, "nbf");
    if (const auto it = payload.find("roomConfig"); it != payload.end() && !it->is_null())
        claims.roomConfiguration = roomConfigurationFromJson(*it);
    return claims;
}

} // namespace parlane
