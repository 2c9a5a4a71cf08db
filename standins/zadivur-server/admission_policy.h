// Who may join a room and who may call the room service: pure decisions over a checked token.
#pragma once

#include "access_token.h"

#include <string>

namespace kovra::zadivur_server {

struct Admission {
    int status = 200; // 200 admitted, 401 bad token, 403 missing grant
    std::string reason;
    bool admitted() const { return status == 200; }
};

/// A signal-path join: needs a valid token with roomJoin, a room and an identity.
Admission decideJoinAdmission(const TokenCheck& token);

enum class AdminAction { List, Update, Remove };

/// A room-service call on `room`: roomAdmin for that room, or roomList for listing.
Admission decideAdminAdmission(const TokenCheck& token, const std::string& room, AdminAction action);

} // namespace kovra::zadivur_server
