// HS256 access tokens: verification of the claims a Parlane server reads, and minting for tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::zadivur_server {

/// API key name → secret.
using KeySet = std::map<std::string, std::string>;

/// The "video" grant of a token. Absent publish/subscribe flags read as allowed.
struct VideoGrant {
    std::string room;
    bool roomJoin = false;
    bool roomAdmin = false;
    bool roomList = false;
    bool canPublish = true;
    bool canSubscribe = true;
    bool canPublishData = true;
    std::vector<int> canPublishSources;
    bool canUpdateOwnMetadata = false;
    bool hidden = false;
};

struct AccessClaims {
    std::string issuer; // the API key name
    std::string identity; // "sub"
    std::string name;
    std::string metadata;
    std::map<std::string, std::string> attributes;
    int64_t notBefore = 0;
    int64_t expiresAt = 0;
    VideoGrant video;
    /// "kind": "standard" (also when absent), "ingress", "egress", "sip" or "agent".
    std::string kind = "standard";
    /// "roomConfig": the room configuration the token asks for, as JSON text (empty: none). The
    /// server carries it for clients (agent dispatch) and acts on nothing in it.
    std::string roomConfig;
};

/// True for the kinds a token may name.
bool knownParticipantKind(const std::string& kind);

enum class TokenError { None, Missing, Malformed, UnknownKey, BadSignature, Expired, NotYetValid };

struct TokenCheck {
    TokenError error = TokenError::None;
    std::string reason; // short, user-visible, never contains the token
    AccessClaims claims;
    bool ok() const { return error == TokenError::None; }
};

/// Checks signature (HMAC-SHA256 under the issuer's secret), shape and validity window at `nowSeconds`.
TokenCheck verifyAccessToken(std::string_view token, const KeySet& keys, int64_t nowSeconds);

/// Builds a signed token for `claims` (tests and tools; the server itself never mints).
std::string mintAccessToken(const AccessClaims& claims, const std::string& secret);

/// HMAC-SHA256 of `data` under `key` (OpenSSL).
std::string hmacSha256(std::string_view key, std::string_view data);

} // namespace kovra::zadivur_server
