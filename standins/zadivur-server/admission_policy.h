// Who may join a room, publish which tracks and call the room service: pure decisions over a
// checked token and a participant's grants.
#pragma once

#include "access_token.h"
#include "zadivur_models.pb.h"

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

/// Whether a participant with `grants` may publish a track of `type` it declares as `source`:
/// publishing granted, the source among the granted ones (none listed allows every one), and a
/// source of the track's kind: a microphone or screen sound only for audio, a camera or screen only
/// for video (a grant of the microphone alone must not carry a picture).
bool mayPublishTrack(
    const zadivur::ParticipantPermission& grants, zadivur::TrackType type, zadivur::TrackSource source);

} // namespace kovra::zadivur_server
