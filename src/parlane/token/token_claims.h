// The claims of an access token read without checking its signature. They decide only whether the
// client waits for an agent and whether a kept token is still worth reusing; they grant nothing.
#pragma once

#include "parlane/core/room_options.h"

#include <cstdint>
#include <optional>
#include <string>

namespace parlane {

struct TokenClaims {
    std::optional<std::string> identity; // "sub"
    std::optional<std::string> kind; // "kind"
    std::uint64_t exp = 0; // seconds since 1970; 0 when absent
    std::uint64_t nbf = 0; // seconds since 1970; 0 when absent
    std::optional<RoomConfiguration> roomConfiguration; // "roomConfig"
};

/// The payload of a JWT (base64url, JSON object) as claims; throws DecodingError for a text that
/// is not three dot-separated parts with a decodable JSON object in the middle.
TokenClaims tokenClaimsFromUnverified(const std::string& token);

/// A room configuration from its snake_case JSON form; members of another type throw DecodingError.
RoomConfiguration roomConfigurationFromJson(const nlohmann::json& json);

} // namespace parlane
