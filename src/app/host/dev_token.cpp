#include "app/host/dev_token.h"

#include "platform/crypto.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace kovra {

namespace {

namespace crypto = platform::crypto;

std::int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string sign(const nlohmann::json& claims, std::string_view secret)
{
    static const std::string header = crypto::base64Url(R"({"alg":"HS256","typ":"JWT"})");
    // Invalid UTF-8 in a caller's text is replaced rather than thrown: minting never fails.
    const std::string body = header + "."
        + crypto::base64Url(claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return body + "." + crypto::base64Url(crypto::hmacSha256(secret, body));
}

} // namespace

std::string DevToken::mint(std::string_view identity, std::string_view room, std::string_view api,
    std::string_view secret, int hours, PublishRight publish, const std::optional<std::string>& name,
    const std::optional<std::string>& metadata)
{
    return mintAt(nowSeconds(), identity, room, api, secret, hours, publish, name, metadata);
}

std::string DevToken::mintAt(std::int64_t now, std::string_view identity, std::string_view room,
    std::string_view api, std::string_view secret, int hours, PublishRight publish,
    const std::optional<std::string>& name, const std::optional<std::string>& metadata)
{
    nlohmann::json claims {
        { "iss", api },
        { "sub", identity },
        { "name", name ? std::string_view(*name) : identity },
        { "nbf", now - 10 },
        { "exp", now + std::int64_t(hours) * 3600 },
        { "video",
            { { "room", room }, { "roomJoin", true }, { "canPublish", publish != PublishRight::nothing },
                { "canSubscribe", true }, { "canPublishData", true } } },
    };
    // The media server refuses every other source from such a token.
    if (publish == PublishRight::microphone)
        claims["video"]["canPublishSources"] = nlohmann::json::array({ "microphone" });
    if (metadata)
        claims["metadata"] = *metadata;
    return sign(claims, secret);
}

std::string DevToken::mintAdmin(
    std::string_view room, std::string_view api, std::string_view secret, int minutes)
{
    return mintAdminAt(nowSeconds(), room, api, secret, minutes);
}

std::string DevToken::mintAdminAt(
    std::int64_t now, std::string_view room, std::string_view api, std::string_view secret, int minutes)
{
    const nlohmann::json claims {
        { "iss", api },
        { "sub", "kovra-admin" },
        { "nbf", now - 10 },
        { "exp", now + std::int64_t(minutes) * 60 },
        { "video", { { "room", room }, { "roomAdmin", true } } },
    };
    return sign(claims, secret);
}

} // namespace kovra
