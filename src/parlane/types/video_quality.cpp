#include "parlane/types/video_quality.h"

namespace parlane {

std::optional<VideoQuality> videoQualityFromRaw(int rawValue)
{
    if (rawValue < 0 || rawValue > 2) {
        return std::nullopt;
    }
    return static_cast<VideoQuality>(rawValue);
}

const std::array<std::string, 3>& videoQualityRIDs()
{
    static const std::array<std::string, 3> rids { "q", "h", "f" };
    return rids;
}

zadivur::VideoQuality toPBType(VideoQuality quality)
{
    switch (quality) {
    case VideoQuality::low:
        return zadivur::LOW;
    case VideoQuality::medium:
        return zadivur::MEDIUM;
    case VideoQuality::high:
        return zadivur::HIGH;
    }
    return zadivur::LOW;
}

namespace {

struct ModeRow {
    ScalabilityMode mode;
    const char* text;
    int spatial;
    int temporal;
};

constexpr std::array<ModeRow, 4> kModes { {
    { ScalabilityMode::L3T3, "L3T3", 3, 3 },
    { ScalabilityMode::L3T3_KEY, "L3T3_KEY", 3, 3 },
    { ScalabilityMode::L3T3_KEY_SHIFT, "L3T3_KEY_SHIFT", 3, 3 },
    { ScalabilityMode::L1T3, "L1T3", 1, 3 },
} };

const ModeRow& row(ScalabilityMode mode)
{
    for (const auto& r : kModes) {
        if (r.mode == mode) {
            return r;
        }
    }
    return kModes.front();
}

} // namespace

std::optional<ScalabilityMode> scalabilityModeFromRaw(int rawValue)
{
    if (rawValue < 1 || rawValue > 4) {
        return std::nullopt;
    }
    return static_cast<ScalabilityMode>(rawValue);
}

std::optional<ScalabilityMode> scalabilityModeFromString(const std::optional<std::string>& text)
{
    if (!text) {
        return std::nullopt;
    }
    for (const auto& r : kModes) {
        if (*text == r.text) {
            return r.mode;
        }
    }
    return std::nullopt;
}

std::string rawStringValue(ScalabilityMode mode)
{
    return row(mode).text;
}

int spatialLayers(ScalabilityMode mode)
{
    return row(mode).spatial;
}

int temporalLayers(ScalabilityMode mode)
{
    return row(mode).temporal;
}

std::string description(ScalabilityMode mode)
{
    return "ScalabilityMode(" + rawStringValue(mode) + ")";
}

std::optional<DegradationPreference> degradationPreferenceFromRaw(int rawValue)
{
    if (rawValue < 0 || rawValue > 5) {
        return std::nullopt;
    }
    return static_cast<DegradationPreference>(rawValue);
}

std::optional<int> toRTCType(DegradationPreference preference)
{
    switch (preference) {
    case DegradationPreference::automatic:
        return std::nullopt;
    case DegradationPreference::disabled:
        return 0;
    case DegradationPreference::maintainFramerate:
        return 1;
    case DegradationPreference::maintainResolution:
        return 2;
    case DegradationPreference::balanced:
        return 3;
    case DegradationPreference::maintainFramerateAndResolution:
        return 0;
    }
    return std::nullopt;
}

std::optional<zadivur::VideoQuality> videoQualityFromRid(const std::optional<std::string>& rid)
{
    if (!rid) {
        return std::nullopt;
    }
    if (*rid == "q") {
        return zadivur::LOW;
    }
    if (*rid == "h") {
        return zadivur::MEDIUM;
    }
    if (*rid == "f") {
        return zadivur::HIGH;
    }
    return std::nullopt;
}

int videoQualityRank(zadivur::VideoQuality quality)
{
    switch (quality) {
    case zadivur::LOW:
        return 1;
    case zadivur::MEDIUM:
        return 2;
    case zadivur::HIGH:
        return 3;
    default:
        return 0;
    }
}

bool videoQualityLess(zadivur::VideoQuality a, zadivur::VideoQuality b)
{
    return videoQualityRank(a) < videoQualityRank(b);
}

} // namespace parlane
