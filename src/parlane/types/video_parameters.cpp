#include "parlane/types/video_parameters.h"

#include "parlane/support/logger.h"
#include "parlane/types/hashing.h"

#include <cmath>
#include <limits>

namespace parlane {

VideoEncoding::VideoEncoding(std::int64_t maxBitrate, std::int64_t maxFps,
    std::optional<Priority> bitratePriority, std::optional<Priority> networkPriority)
    : maxBitrate_(maxBitrate)
    , maxFps_(maxFps)
    , bitratePriority_(bitratePriority)
    , networkPriority_(networkPriority)
{
}

bool VideoEncoding::operator==(const VideoEncoding& other) const
{
    return maxBitrate_ == other.maxBitrate_ && maxFps_ == other.maxFps_
        && bitratePriority_ == other.bitratePriority_ && networkPriority_ == other.networkPriority_;
}

bool VideoEncoding::operator<(const VideoEncoding& other) const
{
    if (maxBitrate_ != other.maxBitrate_) {
        return maxBitrate_ < other.maxBitrate_;
    }
    return maxFps_ < other.maxFps_;
}

std::size_t VideoEncoding::hash() const
{
    return Hasher()
        .combine(maxBitrate_)
        .combine(maxFps_)
        .combine(bitratePriority_)
        .combine(networkPriority_)
        .finalize();
}

VideoParameters::VideoParameters(Dimensions dimensions, VideoEncoding encoding)
    : dimensions_(dimensions)
    , encoding_(std::move(encoding))
{
}

bool VideoParameters::operator==(const VideoParameters& other) const
{
    return dimensions_ == other.dimensions_ && encoding_ == other.encoding_;
}

bool VideoParameters::operator<(const VideoParameters& other) const
{
    const auto a = dimensions_.area();
    const auto b = other.dimensions_.area();
    if (a != b) {
        return a < b;
    }
    return encoding_ < other.encoding_;
}

std::size_t VideoParameters::hash() const
{
    return Hasher().combine(dimensions_).combine(encoding_).finalize();
}

std::vector<VideoParameters> VideoParameters::defaultSimulcastLayers(bool isScreenShare) const
{
    if (isScreenShare) {
        return defaultScreenShareSimulcastLayers();
    }
    return isCloserTo169(dimensions_) ? defaultSimulcastPresets169() : defaultSimulcastPresets43();
}

std::vector<VideoParameters> VideoParameters::defaultScreenShareSimulcastLayers() const
{
    constexpr double scaleDown = 2.0;
    constexpr std::int64_t minimumBitrate = 150'000;
    const std::int64_t fps = encoding_.maxFps();
    const double width = std::floor(dimensions_.width / scaleDown);
    const double height = std::floor(dimensions_.height / scaleDown);
    // The rate ratio F / f is 1 for the one layer defined; a zero frame rate would make it undefined, so it
    // is taken as 1 there too.
    const double rateRatio
        = fps == 0 ? 1.0 : static_cast<double>(encoding_.maxFps()) / static_cast<double>(fps);
    const double computed
        = std::floor(static_cast<double>(encoding_.maxBitrate()) / (rateRatio * scaleDown * scaleDown));
    std::int64_t bitrate = computed >= static_cast<double>(std::numeric_limits<std::int64_t>::max())
        ? std::numeric_limits<std::int64_t>::max()
        : static_cast<std::int64_t>(computed);
    if (bitrate <= minimumBitrate) {
        bitrate = minimumBitrate;
    }
    return { VideoParameters(Dimensions(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)),
        VideoEncoding(bitrate, fps, encoding_.bitratePriority(), encoding_.networkPriority())) };
}

#define KOVRA_PRESET(fn, dims, bitrate, fps)                                                                 \
    const VideoParameters& VideoParameters::fn()                                                             \
    {                                                                                                        \
        static const VideoParameters preset(Dimensions::dims, VideoEncoding(bitrate, fps));                  \
        return preset;                                                                                       \
    }

KOVRA_PRESET(presetH90_169, h90_169, 90'000, 15)
KOVRA_PRESET(presetH180_169, h180_169, 160'000, 15)
KOVRA_PRESET(presetH216_169, h216_169, 180'000, 15)
KOVRA_PRESET(presetH360_169, h360_169, 450'000, 20)
KOVRA_PRESET(presetH540_169, h540_169, 800'000, 25)
KOVRA_PRESET(presetH720_169, h720_169, 1'700'000, 30)
KOVRA_PRESET(presetH1080_169, h1080_169, 3'000'000, 30)
KOVRA_PRESET(presetH1440_169, h1440_169, 5'000'000, 30)
KOVRA_PRESET(presetH2160_169, h2160_169, 8'000'000, 30)

KOVRA_PRESET(presetH120_43, h120_43, 70'000, 15)
KOVRA_PRESET(presetH180_43, h180_43, 125'000, 15)
KOVRA_PRESET(presetH240_43, h240_43, 140'000, 15)
KOVRA_PRESET(presetH360_43, h360_43, 330'000, 20)
KOVRA_PRESET(presetH480_43, h480_43, 500'000, 20)
KOVRA_PRESET(presetH540_43, h540_43, 600'000, 25)
KOVRA_PRESET(presetH720_43, h720_43, 1'300'000, 30)
KOVRA_PRESET(presetH1080_43, h1080_43, 2'300'000, 30)
KOVRA_PRESET(presetH1440_43, h1440_43, 3'800'000, 30)

KOVRA_PRESET(presetScreenShareH360FPS3, h360_169, 200'000, 3)
KOVRA_PRESET(presetScreenShareH720FPS5, h720_169, 800'000, 5)
KOVRA_PRESET(presetScreenShareH720FPS15, h720_169, 1'500'000, 15)
KOVRA_PRESET(presetScreenShareH1080FPS15, h1080_169, 2'500'000, 15)
KOVRA_PRESET(presetScreenShareH1080FPS30, h1080_169, 5'000'000, 30)

#undef KOVRA_PRESET

const std::vector<VideoParameters>& VideoParameters::presets169()
{
    static const std::vector<VideoParameters> list { presetH90_169(), presetH180_169(), presetH216_169(),
        presetH360_169(), presetH540_169(), presetH720_169(), presetH1080_169(), presetH1440_169(),
        presetH2160_169() };
    return list;
}

const std::vector<VideoParameters>& VideoParameters::presets43()
{
    static const std::vector<VideoParameters> list { presetH120_43(), presetH180_43(), presetH240_43(),
        presetH360_43(), presetH480_43(), presetH540_43(), presetH720_43(), presetH1080_43(),
        presetH1440_43() };
    return list;
}

const std::vector<VideoParameters>& VideoParameters::presetsScreenShare()
{
    static const std::vector<VideoParameters> list { presetScreenShareH360FPS3(), presetScreenShareH720FPS5(),
        presetScreenShareH720FPS15(), presetScreenShareH1080FPS15(), presetScreenShareH1080FPS30() };
    return list;
}

const std::vector<VideoParameters>& VideoParameters::defaultSimulcastPresets169()
{
    static const std::vector<VideoParameters> list { presetH180_169(), presetH360_169() };
    return list;
}

const std::vector<VideoParameters>& VideoParameters::defaultSimulcastPresets43()
{
    static const std::vector<VideoParameters> list { presetH180_43(), presetH360_43() };
    return list;
}

const std::vector<VideoParameters>& computeSuggestedPresets(const Dimensions& dimensions, bool isScreenShare)
{
    if (isScreenShare) {
        return VideoParameters::presetsScreenShare();
    }
    return isCloserTo169(dimensions) ? VideoParameters::presets169() : VideoParameters::presets43();
}

std::optional<VideoEncoding> computeSuggestedPreset(
    const Dimensions& dimensions, const std::vector<VideoParameters>& presets)
{
    if (presets.empty()) {
        PARLANE_LOG_ERROR("Dimensions", "presets is empty");
        return std::nullopt;
    }
    const std::int32_t largerSide = dimensions.max();
    for (const auto& preset : presets) {
        if (preset.dimensions().width >= largerSide) {
            return preset.encoding();
        }
    }
    return presets.back().encoding();
}

} // namespace parlane
