#include "parlane/track/capturers/camera_capture_policy.h"

#include "parlane/support/device_manager.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

namespace parlane {

using kovra::platform::CameraDevice;
using kovra::platform::CameraFormat;

std::pair<int, int> fpsRange(const CameraFormat& format)
{
    int lo = 0;
    int hi = 0;
    for (const auto& range : format.frameRateRanges) {
        lo = std::min(lo, int(range.minFrameRate));
        hi = std::max(hi, int(range.maxFrameRate));
    }
    return { lo, hi };
}

std::string cameraPositionDescription(int position)
{
    switch (position) {
    case 0:
        return "unspecified";
    case 1:
        return "back";
    case 2:
        return "front";
    default:
        return "unknown";
    }
}

std::optional<CameraDevice> chooseCameraDevice(
    const std::vector<CameraDevice>& devices, const std::optional<std::string>& deviceType, int position)
{
    std::vector<CameraDevice> remaining;
    for (const auto& device : devices)
        if (!deviceType || device.deviceType == *deviceType)
            remaining.push_back(device);
    for (const auto& device : remaining)
        if (int(device.position) == position)
            return device;
    remaining = sortedByFacingPositionPriority(std::move(remaining));
    if (remaining.empty())
        return std::nullopt;
    return remaining.front();
}

std::string FormatCandidate::description() const
{
    const auto [lo, hi] = fpsRange(format);
    return "(dimensions: " + dimensions.description() + ", Format(fps: " + std::to_string(lo) + "..."
        + std::to_string(hi) + "))";
}

std::vector<FormatCandidate> sortedFormatCandidates(const std::vector<CameraFormat>& formats)
{
    std::vector<FormatCandidate> candidates;
    for (const auto& format : formats)
        candidates.push_back({ format, Dimensions(format.width, format.height) });
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return int64_t(a.dimensions.width) * a.dimensions.height
            < int64_t(b.dimensions.width) * b.dimensions.height;
    });
    return candidates;
}

std::optional<FormatChoice> chooseCaptureFormat(const std::vector<FormatCandidate>& sortedCandidates,
    Dimensions target, int64_t fps, const std::optional<std::string>& preferredFormat)
{
    if (preferredFormat)
        for (const auto& candidate : sortedCandidates)
            if (candidate.format.description() == *preferredFormat)
                return FormatChoice { candidate, "preferred" };

    const double targetRatio = double(target.width) / double(target.height);
    auto aspect = [&](const FormatCandidate& c) {
        const double ratio = double(c.dimensions.width) / double(c.dimensions.height);
        return std::fabs(ratio - targetRatio) / targetRatio < 0.01;
    };
    auto rate = [&](const FormatCandidate& c) {
        const auto [lo, hi] = fpsRange(c.format);
        return lo <= fps && fps <= hi;
    };
    std::vector<FormatCandidate> byDistance = sortedCandidates;
    std::stable_sort(byDistance.begin(), byDistance.end(), [&](const auto& a, const auto& b) {
        auto distance = [&](const FormatCandidate& c) {
            return std::llabs(int64_t(c.dimensions.width) - target.width)
                + std::llabs(int64_t(c.dimensions.height) - target.height);
        };
        return distance(a) < distance(b);
    });
    const std::pair<const char*, std::function<bool(const FormatCandidate&)>> predicates[] = {
        { "aspectRatio, fps", [&](const FormatCandidate& c) { return aspect(c) && rate(c); } },
        { "aspectRatio", aspect },
        { "fps", rate },
        { "(fallback)", [](const FormatCandidate&) { return true; } },
    };
    for (const auto& [name, passes] : predicates)
        for (const auto& candidate : byDistance)
            if (passes(candidate))
                return FormatChoice { candidate, name };
    return std::nullopt;
}

int64_t clampFps(int64_t fps, std::pair<int, int> range)
{
    return std::min<int64_t>(std::max<int64_t>(fps, range.first), range.second);
}

std::optional<CenterCrop> cropAndScaleFromCenter(int width, int height, int targetWidth, int targetHeight)
{
    double tw = targetWidth;
    double th = targetHeight;
    const double w = width;
    const double h = height;
    if (w < tw || h < th) {
        const double s = std::max(tw / w, th / h);
        tw /= s;
        th /= s;
    }
    const double aspect = tw / th;
    if (!std::isfinite(aspect) || !std::isfinite(tw) || !std::isfinite(th))
        return std::nullopt;
    CenterCrop crop;
    if (w / h > aspect) {
        crop.cropHeight = height;
        crop.cropWidth = int(aspect * h);
    } else {
        crop.cropWidth = width;
        crop.cropHeight = int(w / aspect);
    }
    crop.offsetX = (width - crop.cropWidth) / 2;
    crop.offsetY = (height - crop.cropHeight) / 2;
    crop.scaleWidth = int(tw);
    crop.scaleHeight = int(th);
    return crop;
}

} // namespace parlane
