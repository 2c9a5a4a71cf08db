#pragma once

// Track identifiers, the server's stream state of a subscribed track, and what a subscriber asks the server
// to send of a remote track.

#include "parlane/types/dimensions.h"
#include "parlane/types/video_quality.h"
#include "zadivur_rtc.pb.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace parlane {

// The server-assigned id of a published track, kept exactly as given; compared as text.
class TrackSid {
public:
    explicit TrackSid(std::string stringValue)
        : stringValue_(std::move(stringValue))
    {
    }

    const std::string& stringValue() const { return stringValue_; }
    const std::string& description() const { return stringValue_; }
    bool operator==(const TrackSid&) const = default;
    std::size_t hash() const { return std::hash<std::string> {}(stringValue_); }

    // {"stringValue": "..."}.
    nlohmann::json toJson() const;
    // Throws DecodingError when "stringValue" is missing or not a string.
    static TrackSid fromJson(const nlohmann::json& json);

private:
    std::string stringValue_;
};

enum class StreamState : int {
    paused = 0,
    active = 1,
};

std::optional<StreamState> streamStateFromRaw(int rawValue);
// ACTIVE gives active; PAUSED and any unrecognized value give paused.
StreamState toParlaneType(zadivur::StreamState state);

struct TrackSettings {
    bool isEnabled = false;
    Dimensions dimensions = Dimensions::zero;
    VideoQuality videoQuality = VideoQuality::low;
    std::uint64_t preferredFPS = 0;

    // Only the enabled flag: zero size, low quality, no preferred frame rate.
    explicit TrackSettings(bool enabled)
        : isEnabled(enabled)
    {
    }
    TrackSettings(bool enabled, Dimensions dimensions, VideoQuality quality, std::uint64_t preferredFPS)
        : isEnabled(enabled)
        , dimensions(dimensions)
        , videoQuality(quality)
        , preferredFPS(preferredFPS)
    {
    }

    bool operator==(const TrackSettings&) const = default;
    std::size_t hash() const;
    // "TrackSettings(enabled: true, dimensions: Dimensions(1280x720), videoQuality: high)".
    std::string description() const;

    // The update-track-settings request for one track; priority is left unset.
    zadivur::UpdateTrackSettings toPBType(const TrackSid& trackSid) const;
};

} // namespace parlane

template <> struct std::hash<parlane::TrackSid> {
    std::size_t operator()(const parlane::TrackSid& sid) const { return sid.hash(); }
};

template <> struct std::hash<parlane::TrackSettings> {
    std::size_t operator()(const parlane::TrackSettings& s) const { return s.hash(); }
};
