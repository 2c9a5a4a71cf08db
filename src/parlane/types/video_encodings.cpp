#include "parlane/types/video_encodings.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace parlane {

namespace {

using kovra::webrtc::RtpEncodingParameters;

// Sides, scale factors or bit rates outside the protocol's unsigned 32-bit range are clamped into it.
std::uint32_t clampedEncodingUInt32(double value)
{
    if (!(value > 0)) {
        return 0;
    }
    if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(value);
}

int clampedInt(std::int64_t value)
{
    if (value > std::numeric_limits<int>::max()) {
        return std::numeric_limits<int>::max();
    }
    if (value < std::numeric_limits<int>::min()) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(value);
}

kovra::webrtc::Priority rtcPriority(Priority priority)
{
    switch (priority) {
    case Priority::veryLow:
        return kovra::webrtc::Priority::veryLow;
    case Priority::low:
        return kovra::webrtc::Priority::low;
    case Priority::medium:
        return kovra::webrtc::Priority::medium;
    case Priority::high:
        return kovra::webrtc::Priority::high;
    }
    return kovra::webrtc::Priority::low;
}

zadivur::VideoQuality qualityForRid(const std::optional<std::string>& rid)
{
    return videoQualityFromRid(rid).value_or(zadivur::HIGH);
}

} // namespace

void applyPriorities(RtpEncodingParameters& parameters, const MediaEncoding& encoding)
{
    if (const auto priority = encoding.bitratePriority()) {
        parameters.bitratePriority = bitratePriorityFactor(*priority);
    }
    if (const auto priority = encoding.networkPriority()) {
        parameters.networkPriority = rtcPriority(*priority);
    }
}

std::optional<kovra::webrtc::DegradationPreference> toRTCDegradationPreference(
    DegradationPreference preference)
{
    using Rtc = kovra::webrtc::DegradationPreference;
    switch (toRTCType(preference).value_or(-1)) {
    case 0:
        return Rtc::disabled;
    case 1:
        return Rtc::maintainFramerate;
    case 2:
        return Rtc::maintainResolution;
    case 3:
        return Rtc::balanced;
    default:
        return std::nullopt;
    }
}

std::vector<RtpEncodingParameters> encodings(
    const Dimensions& dimensions, const std::vector<std::optional<VideoParameters>>& presets)
{
    std::vector<RtpEncodingParameters> result;
    const auto& rids = videoQualityRIDs();
    for (const auto& preset : presets) {
        if (!preset) {
            continue;
        }
        if (result.size() == rids.size()) {
            break;
        }
        RtpEncodingParameters parameters;
        parameters.isActive = true;
        parameters.rid = rids[result.size()];
        // WebRTC refuses a factor below 1: a preset larger than the capture sends the capture's size.
        const double presetSide = std::max(1, preset->dimensions().max());
        parameters.scaleResolutionDownBy = std::max(1.0, static_cast<double>(dimensions.max()) / presetSide);
        parameters.maxBitrateBps = clampedInt(preset->encoding().maxBitrate());
        parameters.maxFramerate = static_cast<double>(preset->encoding().maxFps());
        applyPriorities(parameters, preset->encoding());
        result.push_back(std::move(parameters));
    }
    // Ids were handed out in input order, so the result is already ordered "q", "h", "f".
    return result;
}

std::vector<zadivur::VideoLayer> videoLayers(
    const Dimensions& dimensions, const std::vector<RtpEncodingParameters>& encodings)
{
    std::vector<zadivur::VideoLayer> layers;
    const double width = dimensions.width;
    const double height = dimensions.height;

    if (!encodings.empty()) {
        if (const auto mode = scalabilityModeFromString(encodings.front().scalabilityMode)) {
            const int spatial = spatialLayers(*mode);
            const double bitrate = encodings.front().maxBitrateBps.value_or(0);
            for (int i = 0; i < spatial; ++i) {
                zadivur::VideoLayer layer;
                layer.set_quality(static_cast<zadivur::VideoQuality>(spatial - 1 - i));
                layer.set_width(clampedEncodingUInt32(std::floor(width / std::pow(2.0, i))));
                layer.set_height(clampedEncodingUInt32(std::floor(height / std::pow(2.0, i))));
                layer.set_bitrate(clampedEncodingUInt32(std::ceil(bitrate / std::pow(3.0, i))));
                layers.push_back(std::move(layer));
            }
            return layers;
        }
    }

    for (const auto& encoding : encodings) {
        if (!encoding.isActive) {
            continue;
        }
        const double scale = encoding.scaleResolutionDownBy.value_or(1.0);
        zadivur::VideoLayer layer;
        layer.set_width(scale > 0 ? clampedEncodingUInt32(std::floor(width / scale)) : 0);
        layer.set_height(scale > 0 ? clampedEncodingUInt32(std::floor(height / scale)) : 0);
        layer.set_quality(qualityForRid(encoding.rid));
        layer.set_bitrate(encoding.maxBitrateBps ? clampedEncodingUInt32(*encoding.maxBitrateBps) : 0);
        layers.push_back(std::move(layer));
    }
    return layers;
}

} // namespace parlane
