#include "parlane/types/track_types.h"

#include "parlane/types/coding_error.h"
#include "parlane/types/hashing.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace parlane {

namespace {

std::uint32_t clampedUInt32(std::int64_t value)
{
    if (value < 0) {
        return 0;
    }
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(value);
}

const char* qualityName(VideoQuality quality)
{
    switch (quality) {
    case VideoQuality::low:
        return "low";
    case VideoQuality::medium:
        return "medium";
    case VideoQuality::high:
        return "high";
    }
    return "low";
}

} // namespace

nlohmann::json TrackSid::toJson() const
{
    return nlohmann::json { { "stringValue", stringValue_ } };
}

TrackSid TrackSid::fromJson(const nlohmann::json& json)
{
    if (!json.is_object()) {
        throw DecodingError("TrackSid: expected an object");
    }
    const auto it = json.find("stringValue");
    if (it == json.end() || !it->is_string()) {
        throw DecodingError("TrackSid: \"stringValue\" missing or not a string");
    }
    return TrackSid(it->get<std::string>());
}

std::optional<StreamState> streamStateFromRaw(int rawValue)
{
    switch (rawValue) {
    case 0:
        return StreamState::paused;
    case 1:
        return StreamState::active;
    default:
        return std::nullopt;
    }
}

StreamState toParlaneType(zadivur::StreamState state)
{
    return state == zadivur::ACTIVE ? StreamState::active : StreamState::paused;
}

std::size_t TrackSettings::hash() const
{
    return Hasher()
        .combine(isEnabled)
        .combine(dimensions)
        .combine(videoQuality)
        .combine(preferredFPS)
        .finalize();
}

std::string TrackSettings::description() const
{
    return std::string("TrackSettings(enabled: ") + (isEnabled ? "true" : "false")
        + ", dimensions: " + dimensions.description() + ", videoQuality: " + qualityName(videoQuality) + ")";
}

zadivur::UpdateTrackSettings TrackSettings::toPBType(const TrackSid& trackSid) const
{
    zadivur::UpdateTrackSettings request;
    request.add_track_sids(trackSid.stringValue());
    request.set_disabled(!isEnabled);
    request.set_width(clampedUInt32(dimensions.width));
    request.set_height(clampedUInt32(dimensions.height));
    request.set_quality(parlane::toPBType(videoQuality));
    request.set_fps(static_cast<std::uint32_t>(
        std::min<std::uint64_t>(preferredFPS, std::numeric_limits<std::uint32_t>::max())));
    return request;
}

} // namespace parlane
