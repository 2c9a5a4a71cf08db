#include "admission_policy.h"

#include <algorithm>

namespace kovra::zadivur_server {

Admission decideJoinAdmission(const TokenCheck& token)
{
    if (!token.ok())
        return { 401, token.reason };
    const VideoGrant& g = token.claims.video;
    if (!g.roomJoin)
        return { 403, "permissions denied: no roomJoin grant" };
    if (g.room.empty())
        return { 403, "permissions denied: no room in token" };
    if (token.claims.identity.empty())
        return { 401, "invalid token: identity is required" };
    return {};
}

Admission decideAdminAdmission(const TokenCheck& token, const std::string& room, AdminAction action)
{
    if (!token.ok())
        return { 401, token.reason };
    const VideoGrant& g = token.claims.video;
    if (g.roomAdmin && g.room == room)
        return {};
    if (action == AdminAction::List && g.roomList)
        return {};
    return { 403, "permissions denied: no admin grant for this room" };
}

bool mayPublishTrack(
    const zadivur::ParticipantPermission& grants, zadivur::TrackType type, zadivur::TrackSource source)
{
    if (!grants.can_publish())
        return false;
    switch (source) {
    case zadivur::MICROPHONE:
    case zadivur::SCREEN_SHARE_AUDIO:
        if (type != zadivur::AUDIO)
            return false;
        break;
    case zadivur::CAMERA:
    case zadivur::SCREEN_SHARE:
        if (type != zadivur::VIDEO)
            return false;
        break;
    default:
        break;
    }
    const auto& listed = grants.can_publish_sources();
    return listed.empty() || std::find(listed.begin(), listed.end(), source) != listed.end();
}

} // namespace kovra::zadivur_server
