#pragma once

// Simulcast qualities, scalable-video modes and the encoder's degradation preference, plus the ordering and
// stream-id lookup of the protocol's own video quality.

#include "zadivur_models.pb.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace parlane {

enum class VideoQuality : int {
    low = 0,
    medium = 1,
    high = 2,
};

std::optional<VideoQuality> videoQualityFromRaw(int rawValue);
// The simulcast layer with index k (0 lowest) gets the stream id at position k: "q", "h", "f".
const std::array<std::string, 3>& videoQualityRIDs();
zadivur::VideoQuality toPBType(VideoQuality quality);

enum class ScalabilityMode : int {
    L3T3 = 1,
    L3T3_KEY = 2,
    L3T3_KEY_SHIFT = 3,
    L1T3 = 4,
};

std::optional<ScalabilityMode> scalabilityModeFromRaw(int rawValue);
// Exact text form ("L3T3_KEY"); anything else, or no text, gives nothing.
std::optional<ScalabilityMode> scalabilityModeFromString(const std::optional<std::string>& text);
std::string rawStringValue(ScalabilityMode mode);
int spatialLayers(ScalabilityMode mode);
int temporalLayers(ScalabilityMode mode);
// "ScalabilityMode(L3T3_KEY)".
std::string description(ScalabilityMode mode);

enum class DegradationPreference : int {
    automatic = 0, // "auto": no preference is handed to the WebRTC layer
    disabled = 1,
    maintainFramerate = 2,
    maintainResolution = 3,
    balanced = 4,
    maintainFramerateAndResolution = 5,
};

std::optional<DegradationPreference> degradationPreferenceFromRaw(int rawValue);
// The WebRTC layer's value (0 disabled, 1 maintain framerate, 2 maintain resolution, 3 balanced), or nothing
// for automatic.
std::optional<int> toRTCType(DegradationPreference preference);

// The protocol quality of a simulcast stream id: "q" LOW, "h" MEDIUM, "f" HIGH; exact, anything else nothing.
std::optional<zadivur::VideoQuality> videoQualityFromRid(const std::optional<std::string>& rid);
// Rank of a protocol quality: OFF and unrecognized values 0, LOW 1, MEDIUM 2, HIGH 3.
int videoQualityRank(zadivur::VideoQuality quality);
// Orders protocol qualities by rank (OFF < LOW < MEDIUM < HIGH).
bool videoQualityLess(zadivur::VideoQuality a, zadivur::VideoQuality b);

} // namespace parlane
