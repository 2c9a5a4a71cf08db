// Access tokens for the local media server: HS256 JWTs signed with the per-install LAN secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra {

/// What a join token lets its holder publish: nothing, only its microphone (a viewer lending its
/// voice), or any track (the host's own legs).
enum class PublishRight { nothing, microphone, anything };

class DevToken {
public:
    /// A join token: header {"alg":"HS256","typ":"JWT"}; claims iss = api, sub = identity,
    /// name = name or else the identity, nbf = now - 10 s, exp = now + hours, video {room,
    /// roomJoin, canPublish (false for `nothing`), canPublishSources ["microphone"] for
    /// `microphone`, canSubscribe, canPublishData}, metadata when given.
    /// Base64url without padding, HMAC-SHA256 under the secret's bytes. Never fails.
    static std::string mint(std::string_view identity, std::string_view room, std::string_view api,
        std::string_view secret, int hours, PublishRight publish,
        const std::optional<std::string>& name = std::nullopt,
        const std::optional<std::string>& metadata = std::nullopt);
    /// The same with the clock given (Unix seconds).
    static std::string mintAt(std::int64_t now, std::string_view identity, std::string_view room,
        std::string_view api, std::string_view secret, int hours, PublishRight publish,
        const std::optional<std::string>& name = std::nullopt,
        const std::optional<std::string>& metadata = std::nullopt);

    /// A room-service token for `room`: claims iss, sub "kovra-admin", nbf, exp = now + minutes and
    /// video {room, roomAdmin: true}, the grant the local media server requires for that room.
    static std::string mintAdmin(
        std::string_view room, std::string_view api, std::string_view secret, int minutes);
    static std::string mintAdminAt(
        std::int64_t now, std::string_view room, std::string_view api, std::string_view secret, int minutes);
};

} // namespace kovra
