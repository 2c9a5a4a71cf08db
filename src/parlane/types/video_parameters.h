#pragma once

// Encoder limits (VideoEncoding), a size with its limits (VideoParameters), the fixed preset tables for 16:9,
// 4:3 and screen-share video, and the choices of preset family, suggested encoding and default lower layers.

#include "parlane/types/dimensions.h"
#include "parlane/types/priority.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace parlane {

// What audio and video encodings share: a bit rate and two optional priorities.
class MediaEncoding {
public:
    virtual ~MediaEncoding() = default;
    virtual std::int64_t maxBitrate() const = 0;
    virtual std::optional<Priority> bitratePriority() const = 0;
    virtual std::optional<Priority> networkPriority() const = 0;
};

class VideoEncoding : public MediaEncoding {
public:
    VideoEncoding(std::int64_t maxBitrate, std::int64_t maxFps,
        std::optional<Priority> bitratePriority = std::nullopt,
        std::optional<Priority> networkPriority = std::nullopt);

    std::int64_t maxBitrate() const override { return maxBitrate_; }
    std::int64_t maxFps() const { return maxFps_; }
    std::optional<Priority> bitratePriority() const override { return bitratePriority_; }
    std::optional<Priority> networkPriority() const override { return networkPriority_; }

    // All four fields.
    bool operator==(const VideoEncoding& other) const;
    // By bit rate, then frame rate; priorities take no part.
    bool operator<(const VideoEncoding& other) const;
    bool operator>(const VideoEncoding& other) const { return other < *this; }
    bool operator<=(const VideoEncoding& other) const { return !(other < *this); }
    bool operator>=(const VideoEncoding& other) const { return !(*this < other); }
    std::size_t hash() const;

private:
    std::int64_t maxBitrate_;
    std::int64_t maxFps_;
    std::optional<Priority> bitratePriority_;
    std::optional<Priority> networkPriority_;
};

class VideoParameters {
public:
    VideoParameters(Dimensions dimensions, VideoEncoding encoding);

    const Dimensions& dimensions() const { return dimensions_; }
    const VideoEncoding& encoding() const { return encoding_; }

    bool operator==(const VideoParameters& other) const;
    // By area, then by encoding order.
    bool operator<(const VideoParameters& other) const;
    bool operator>(const VideoParameters& other) const { return other < *this; }
    bool operator<=(const VideoParameters& other) const { return !(other < *this); }
    bool operator>=(const VideoParameters& other) const { return !(*this < other); }
    std::size_t hash() const;

    // The lower layers added below a stream published with these parameters.
    std::vector<VideoParameters> defaultSimulcastLayers(bool isScreenShare) const;
    // One layer at half the size, same frame rate, a quarter of the bit rate but at least 150 kbps.
    std::vector<VideoParameters> defaultScreenShareSimulcastLayers() const;

    static const VideoParameters& presetH90_169();
    static const VideoParameters& presetH180_169();
    static const VideoParameters& presetH216_169();
    static const VideoParameters& presetH360_169();
    static const VideoParameters& presetH540_169();
    static const VideoParameters& presetH720_169();
    static const VideoParameters& presetH1080_169();
    static const VideoParameters& presetH1440_169();
    static const VideoParameters& presetH2160_169();

    static const VideoParameters& presetH120_43();
    static const VideoParameters& presetH180_43();
    static const VideoParameters& presetH240_43();
    static const VideoParameters& presetH360_43();
    static const VideoParameters& presetH480_43();
    static const VideoParameters& presetH540_43();
    static const VideoParameters& presetH720_43();
    static const VideoParameters& presetH1080_43();
    static const VideoParameters& presetH1440_43();

    static const VideoParameters& presetScreenShareH360FPS3();
    static const VideoParameters& presetScreenShareH720FPS5();
    static const VideoParameters& presetScreenShareH720FPS15();
    static const VideoParameters& presetScreenShareH1080FPS15();
    static const VideoParameters& presetScreenShareH1080FPS30();

    // Small to large.
    static const std::vector<VideoParameters>& presets169();
    static const std::vector<VideoParameters>& presets43();
    static const std::vector<VideoParameters>& presetsScreenShare();
    static const std::vector<VideoParameters>& defaultSimulcastPresets169();
    static const std::vector<VideoParameters>& defaultSimulcastPresets43();

private:
    Dimensions dimensions_;
    VideoEncoding encoding_;
};

// The preset family for a track of this size: screen share, 16:9 or 4:3 by shape.
const std::vector<VideoParameters>& computeSuggestedPresets(const Dimensions& dimensions, bool isScreenShare);
// The encoding of the first preset whose width reaches the larger side, else of the last preset.
// An empty list is logged as an error and gives nothing.
std::optional<VideoEncoding> computeSuggestedPreset(
    const Dimensions& dimensions, const std::vector<VideoParameters>& presets);

} // namespace parlane

template <> struct std::hash<parlane::VideoEncoding> {
    std::size_t operator()(const parlane::VideoEncoding& e) const { return e.hash(); }
};

template <> struct std::hash<parlane::VideoParameters> {
    std::size_t operator()(const parlane::VideoParameters& p) const { return p.hash(); }
};
