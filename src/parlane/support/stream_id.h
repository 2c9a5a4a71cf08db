// Parsing of received tracks' stream ids, and the facing position of cameras.
#pragma once

#include "parlane/types/participant_types.h"
#include "parlane/types/track_types.h"
#include "platform/camera_capture.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlane {

struct ParseStreamIdResult {
    ParticipantSid participantSid;
    std::optional<std::string> streamId;
    std::optional<TrackSid> trackId;
    bool operator==(const ParseStreamIdResult&) const = default;
};

// "PA_x|TR_y" -> participant and track; "PA_x|name" -> participant and stream name; a text of fewer than
// two non-empty pieces is the participant id as a whole. Pieces after the second are ignored.
ParseStreamIdResult parse(std::string_view streamId);

// A built-in wide-angle camera of unspecified position faces front; others face their reported position.
kovra::platform::CameraPosition facingPosition(const kovra::platform::CameraDevice& device);
// The first device facing front, then the first facing back (either left out when there is none).
std::vector<kovra::platform::CameraDevice> singleDeviceforEachPosition(
    const std::vector<kovra::platform::CameraDevice>& devices);

} // namespace parlane
