#include "admission_policy.h"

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

} // namespace kovra::zadivur_server
