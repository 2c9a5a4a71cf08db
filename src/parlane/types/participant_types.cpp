#include "parlane/types/participant_types.h"

#include "parlane/types/coding_error.h"
#include "parlane/types/hashing.h"

#include <nlohmann/json.hpp>

namespace parlane {

namespace {

std::string decodeStringValue(const nlohmann::json& json, const char* what)
{
    if (!json.is_object()) {
        throw DecodingError(std::string(what) + ": expected an object");
    }
    const auto it = json.find("stringValue");
    if (it == json.end() || !it->is_string()) {
        throw DecodingError(std::string(what) + ": \"stringValue\" missing or not a string");
    }
    return it->get<std::string>();
}

} // namespace

nlohmann::json toJson(const ParticipantIdentity& identity)
{
    return nlohmann::json { { "stringValue", identity.stringValue() } };
}

nlohmann::json toJson(const ParticipantSid& sid)
{
    return nlohmann::json { { "stringValue", sid.stringValue() } };
}

ParticipantIdentity participantIdentityFromJson(const nlohmann::json& json)
{
    return ParticipantIdentity(decodeStringValue(json, "Participant.Identity"));
}

ParticipantSid participantSidFromJson(const nlohmann::json& json)
{
    return ParticipantSid(decodeStringValue(json, "Participant.Sid"));
}

std::optional<ParticipantState> participantStateFromRaw(int rawValue)
{
    switch (rawValue) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 999:
        return static_cast<ParticipantState>(rawValue);
    default:
        return std::nullopt;
    }
}

std::string description(ParticipantState state)
{
    switch (state) {
    case ParticipantState::joining:
        return "joining";
    case ParticipantState::joined:
        return "joined";
    case ParticipantState::active:
        return "active";
    case ParticipantState::disconnected:
        return "disconnected";
    case ParticipantState::unknown:
        return "unknown";
    }
    return "unknown";
}

const std::vector<ParticipantState>& allParticipantStates()
{
    static const std::vector<ParticipantState> all { ParticipantState::joining, ParticipantState::joined,
        ParticipantState::active, ParticipantState::disconnected, ParticipantState::unknown };
    return all;
}

std::size_t ParticipantPermissions::hash() const
{
    Hasher hasher;
    hasher.combine(canSubscribe)
        .combine(canPublish)
        .combine(canPublishData)
        .combine(canPublishSources.size());
    for (int source : canPublishSources) {
        hasher.combine(source);
    }
    return hasher.combine(hidden)
        .combine(recorder)
        .combine(canUpdateMetadata)
        .combine(canSubscribeMetrics)
        .combine(canManageAgentSession)
        .finalize();
}

ParticipantPermissions toParlaneType(const zadivur::ParticipantPermission& permission)
{
    ParticipantPermissions result;
    result.canSubscribe = permission.can_subscribe();
    result.canPublish = permission.can_publish();
    result.canPublishData = permission.can_publish_data();
    for (int source : permission.can_publish_sources()) {
        result.canPublishSources.insert(source >= 0 && source <= 4 ? source : 0);
    }
    result.hidden = permission.hidden();
    // The protocol marks the recorder flag deprecated, but the server still sends it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    result.recorder = permission.recorder();
#pragma GCC diagnostic pop
    result.canUpdateMetadata = permission.can_update_metadata();
    result.canSubscribeMetrics = permission.can_subscribe_metrics();
    result.canManageAgentSession = permission.can_manage_agent_session();
    return result;
}

zadivur::TrackPermission ParticipantTrackPermission::toPBType() const
{
    zadivur::TrackPermission message;
    message.set_participant_sid(participantSid);
    message.set_all_tracks(allTracksAllowed);
    for (const auto& sid : allowedTrackSids) {
        message.add_track_sids(sid);
    }
    return message;
}

} // namespace parlane
