#include "parlane/support/logger.h"
#include "parlane/support/utils.h"
#include "parlane/types/priority.h"
#include "parlane/types/video_encodings.h"

#include <algorithm>

namespace parlane {

using kovra::webrtc::RtpEncodingParameters;

namespace {

RtpEncodingParameters makeEncoding(const VideoEncoding& encoding)
{
    RtpEncodingParameters parameters;
    parameters.isActive = true;
    parameters.maxBitrateBps
        = static_cast<int>(std::clamp<std::int64_t>(encoding.maxBitrate(), 0, INT32_MAX));
    parameters.maxFramerate = static_cast<double>(encoding.maxFps());
    applyPriorities(parameters, encoding);
    return parameters;
}

VideoParameters clampPreset(
    const VideoParameters& preset, const VideoParameters& base, const Dimensions& dimensions)
{
    const double presetSide = preset.dimensions().max();
    const double ratio = static_cast<double>(dimensions.max()) / presetSide;
    const std::int64_t bitrate = ratio <= 1.0
        ? std::min(preset.encoding().maxBitrate(), base.encoding().maxBitrate())
        : preset.encoding().maxBitrate();
    const std::int64_t fps = std::min(preset.encoding().maxFps(), base.encoding().maxFps());
    if (bitrate == preset.encoding().maxBitrate() && fps == preset.encoding().maxFps()) {
        return preset;
    }
    return VideoParameters(preset.dimensions(),
        VideoEncoding(
            bitrate, fps, preset.encoding().bitratePriority(), preset.encoding().networkPriority()));
}

std::string presetsText(const std::vector<VideoParameters>& presets)
{
    std::string text = "[";
    for (const auto& preset : presets) {
        text += (text.size() > 1 ? ", " : "") + std::to_string(preset.dimensions().width) + "x"
            + std::to_string(preset.dimensions().height) + "@" + std::to_string(preset.encoding().maxFps())
            + "fps " + std::to_string(preset.encoding().maxBitrate()) + "bps";
    }
    return text + "]";
}

} // namespace

std::vector<VideoParameters> Utils::computeSimulcastPresets(const Dimensions& dimensions,
    const VideoParameters& baseParameters, const std::vector<VideoParameters>& requestedPresets,
    bool isScreenShare)
{
    std::vector<VideoParameters> presets
        = requestedPresets.empty() ? baseParameters.defaultSimulcastLayers(isScreenShare) : requestedPresets;
    std::stable_sort(presets.begin(), presets.end());
    if (presets.empty()) {
        return { baseParameters };
    }
    const std::int32_t size = dimensions.max();
    if (size >= 960 && presets.size() >= 2) {
        return { clampPreset(presets[0], baseParameters, dimensions),
            clampPreset(presets[1], baseParameters, dimensions), baseParameters };
    }
    if (size >= 480) {
        return { clampPreset(presets[0], baseParameters, dimensions), baseParameters };
    }
    return { baseParameters };
}

std::vector<RtpEncodingParameters> Utils::computeVideoEncodings(const Dimensions& dimensions,
    const std::optional<VideoPublishOptions>& publishOptions, bool isScreenShare,
    const std::optional<VideoCodec>& overrideVideoCodec)
{
    const VideoPublishOptions options = publishOptions.value_or(VideoPublishOptions {});
    std::optional<VideoEncoding> chosen = isScreenShare ? options.screenShareEncoding : options.encoding;
    if (!chosen) {
        chosen = computeSuggestedPreset(dimensions, computeSuggestedPresets(dimensions, isScreenShare));
    }
    // An empty preset family cannot happen with the built-in presets; keep a safe floor anyway.
    const VideoEncoding encoding = chosen.value_or(VideoEncoding(1'700'000, 30));
    const std::optional<VideoCodec> codec = overrideVideoCodec ? overrideVideoCodec : options.preferredCodec;

    if (codec && codec->isSVC()) {
        PARLANE_LOG_DEBUG("Utils", std::string("Using SVC mode"));
        RtpEncodingParameters parameters = makeEncoding(encoding);
        parameters.scalabilityMode = isScreenShare ? "L1T3" : "L3T3_KEY";
        return { parameters };
    }
    if (!options.simulcast) {
        PARLANE_LOG_DEBUG("Utils", std::string("Simulcast not enabled"));
        return { makeEncoding(encoding) };
    }
    const VideoParameters base(dimensions, encoding);
    const auto& requested = isScreenShare ? options.screenShareSimulcastLayers : options.simulcastLayers;
    const auto presets = computeSimulcastPresets(dimensions, base, requested, isScreenShare);
    PARLANE_LOG_DEBUG("Utils",
        "Using presets: " + presetsText(presets) + ", count: " + std::to_string(presets.size())
            + " isScreenShare: " + (isScreenShare ? "true" : "false"));
    return encodings(dimensions, std::vector<std::optional<VideoParameters>>(presets.begin(), presets.end()));
}

} // namespace parlane
