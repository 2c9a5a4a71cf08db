#pragma once
// The camera capturer's choices: which device, which format and frame rate, and the centre crop
// that fits a delivered picture to the requested size. Pure functions, no I/O.

#include "parlane/types/dimensions.h"
#include "platform/camera_capture.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlane {

// The closed integer frame-rate range of a format: min(0, every truncated minimum) ...
// max(0, every truncated maximum); a format without ranges gives 0...0.
std::pair<int, int> fpsRange(const kovra::platform::CameraFormat& format);

// "unspecified", "back", "front"; "unknown" for other values.
std::string cameraPositionDescription(int position);

// The device for options without a device: after the type filter, the first of the given position,
// else the first by facing priority; nothing when no device is left.
std::optional<kovra::platform::CameraDevice> chooseCameraDevice(
    const std::vector<kovra::platform::CameraDevice>& devices, const std::optional<std::string>& deviceType,
    int position);

struct FormatCandidate {
    kovra::platform::CameraFormat format;
    Dimensions dimensions;
    // "(dimensions: Dimensions(WxH), Format(fps: lo...hi))"
    std::string description() const;
};

struct FormatChoice {
    FormatCandidate candidate;
    std::string predicateName; // "preferred", "aspectRatio, fps", "aspectRatio", "fps", "(fallback)"
};

// The device's formats as candidates, smallest area first (stable).
std::vector<FormatCandidate> sortedFormatCandidates(
    const std::vector<kovra::platform::CameraFormat>& formats);

// The format to capture in: the preferred one when offered (matched by its description), else the
// first candidate nearest the target that passes the first predicate any candidate passes. Nothing
// only for an empty list.
std::optional<FormatChoice> chooseCaptureFormat(const std::vector<FormatCandidate>& sortedCandidates,
    Dimensions target, int64_t fps, const std::optional<std::string>& preferredFormat);

// The frame rate within lo...hi (clamped when outside).
int64_t clampFps(int64_t fps, std::pair<int, int> range);

// A centred crop of a `width` × `height` picture to the target's shape, scaled to the target (the
// target first shrunk to fit inside the picture); nothing when the target's ratio is not finite.
struct CenterCrop {
    int offsetX = 0;
    int offsetY = 0;
    int cropWidth = 0;
    int cropHeight = 0;
    int scaleWidth = 0;
    int scaleHeight = 0;
    bool operator==(const CenterCrop&) const = default;
};
std::optional<CenterCrop> cropAndScaleFromCenter(int width, int height, int targetWidth, int targetHeight);

} // namespace parlane
