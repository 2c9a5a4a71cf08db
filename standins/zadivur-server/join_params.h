// What a join attempt asks for, read from the legacy query items or the v1 wrapped join request.
#pragma once

#include "http_request.h"
#include "zadivur_models.pb.h"

#include <string>
#include <variant>

namespace kovra::zadivur_server {

enum class SignalPath { Legacy, V1 };

struct JoinParams {
    SignalPath path = SignalPath::Legacy;
    bool autoSubscribe = true;
    bool adaptiveStream = false;
    bool reconnect = false; // a resume (quick reconnect)
    /// "frames=json" (legacy path): this client reads and writes JSON text frames (a browser page
    /// without a protobuf codec), whatever the server's own setting.
    bool jsonFrames = false;
    std::string participantSid; // the session to resume
    zadivur::ClientInfo clientInfo;
    std::string metadata; // v1 only; empty keeps the token's
    std::map<std::string, std::string> attributes;
};

struct JoinParseError {
    int status = 400;
    std::string reason;
};

/// Reads ".../rtc" query items. Unknown items are ignored.
JoinParams parseLegacyJoin(const QueryItems& items);

/// Reads ".../rtc/v1" "join_request": standard base64 of a WrappedJoinRequest with compression NONE.
std::variant<JoinParams, JoinParseError> parseV1Join(const QueryItems& items);

/// The bearer token: header "Authorization: Bearer …" wins over the "access_token" query item.
std::string bearerToken(const HttpRequest& request, const QueryItems& items);

} // namespace kovra::zadivur_server
