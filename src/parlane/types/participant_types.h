#pragma once

// Participant identifiers, the participant state the server reports, its permissions, and the subscription
// grant the local participant sends.

#include "zadivur_models.pb.h"
#include "zadivur_rtc.pb.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace parlane {

namespace detail {

// A text identifier that only equals identifiers of its own kind.
template <typename Tag> class TextIdentifier {
public:
    explicit TextIdentifier(std::string stringValue)
        : stringValue_(std::move(stringValue))
    {
    }

    const std::string& stringValue() const { return stringValue_; }
    const std::string& description() const { return stringValue_; }
    bool operator==(const TextIdentifier&) const = default;
    std::size_t hash() const { return std::hash<std::string> {}(stringValue_); }

private:
    std::string stringValue_;
};

struct ParticipantIdentityTag;
struct ParticipantSidTag;

} // namespace detail

// Chosen by whoever minted the participant's access token.
using ParticipantIdentity = detail::TextIdentifier<detail::ParticipantIdentityTag>;
// Assigned by the media server.
using ParticipantSid = detail::TextIdentifier<detail::ParticipantSidTag>;

// {"stringValue": "..."}; decoding throws DecodingError when the member is missing or not a string.
nlohmann::json toJson(const ParticipantIdentity& identity);
nlohmann::json toJson(const ParticipantSid& sid);
ParticipantIdentity participantIdentityFromJson(const nlohmann::json& json);
ParticipantSid participantSidFromJson(const nlohmann::json& json);

enum class ParticipantState : int {
    joining = 0,
    joined = 1,
    active = 2,
    disconnected = 3,
    unknown = 999,
};

// Accepts exactly 0, 1, 2, 3 and 999.
std::optional<ParticipantState> participantStateFromRaw(int rawValue);
// "joining", "joined", "active", "disconnected", "unknown".
std::string description(ParticipantState state);
// joining, joined, active, disconnected, unknown.
const std::vector<ParticipantState>& allParticipantStates();

struct ParticipantPermissions {
    bool canSubscribe = false;
    bool canPublish = false;
    bool canPublishData = false;
    // Raw values of the track source kinds the server lists as publishable (0 unknown ... 4 screen-share
    // audio).
    std::set<int> canPublishSources;
    bool hidden = false;
    bool recorder = false;
    bool canUpdateMetadata = false;
    bool canSubscribeMetrics = false;
    bool canManageAgentSession = false;

    bool operator==(const ParticipantPermissions&) const = default;
    std::size_t hash() const;
};

// From the server's permission message; unknown source numbers become 0 (unknown), the agent flag is dropped.
ParticipantPermissions toParlaneType(const zadivur::ParticipantPermission& permission);

struct ParticipantTrackPermission {
    std::string participantSid;
    bool allTracksAllowed = false;
    std::vector<std::string> allowedTrackSids;

    // participant_identity is left empty.
    zadivur::TrackPermission toPBType() const;
};

} // namespace parlane

template <typename Tag> struct std::hash<parlane::detail::TextIdentifier<Tag>> {
    std::size_t operator()(const parlane::detail::TextIdentifier<Tag>& id) const { return id.hash(); }
};
