#include "engine/streamer/crop_fit.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kovra::CropFit {

namespace {
constexpr int maxPixelEdge = 1 << 16; // no display or crop is wider; keeps casts defined
}

NormalizedRect unitRect()
{
    return { 0, 0, 1, 1 };
}

NormalizedRect normalizedCrop(const NormalizedRect& rect)
{
    // Standardise: a negative side moves the origin to the minimum corner.
    double x = rect.width < 0 ? rect.x + rect.width : rect.x;
    double y = rect.height < 0 ? rect.y + rect.height : rect.y;
    const double width = std::clamp(std::fabs(rect.width), minCropSide, 1.0);
    const double height = std::clamp(std::fabs(rect.height), minCropSide, 1.0);
    x = std::min(std::max(x, 0.0), 1.0 - width);
    y = std::min(std::max(y, 0.0), 1.0 - height);
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height)
        || !std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.width)
        || !std::isfinite(rect.height))
        return unitRect();
    return { x, y, width, height };
}

bool isFullFrame(const NormalizedRect& rect)
{
    return rect.width >= 0.999 && rect.height >= 0.999 && rect.x <= 0.001 && rect.y <= 0.001;
}

int cropCap(int congestionLongEdge, int maxCropLongEdge)
{
    return congestionLongEdge > 0 && congestionLongEdge < maxCropLongEdge ? congestionLongEdge
                                                                          : maxCropLongEdge;
}

int evenEdge(double pixels)
{
    if (!std::isfinite(pixels))
        return 2;
    const int rounded = int(clampRounded(pixels, 0, maxPixelEdge, 2));
    return (rounded < 3 ? 2 : rounded) & ~1;
}

namespace {

// Scales (w, h) down so that the longer side is at most `cap` (cap ≤ 0: no limit).
std::pair<double, double> capped(double w, double h, int cap)
{
    const double longer = std::max(w, h);
    if (cap > 0 && longer > cap) {
        const double f = double(cap) / longer;
        return { w * f, h * f };
    }
    return { w, h };
}

bool validDisplay(double pointW, double pointH)
{
    return std::isfinite(pointW) && std::isfinite(pointH) && pointW > 0 && pointH > 0;
}

} // namespace

std::optional<PixelSize> fullFrameSize(double pointW, double pointH, double scale, int maxDimension)
{
    if (!validDisplay(pointW, pointH))
        return std::nullopt;
    const double w = std::trunc(std::min(pointW, double(maxPixelEdge)));
    const double h = std::trunc(std::min(pointH, double(maxPixelEdge)));
    if (w <= 0 || h <= 0)
        return std::nullopt;
    const double s = std::isfinite(scale) && scale > 1.0 ? scale : 1.0;
    const auto [W, H] = capped(w * s, h * s, maxDimension);
    return PixelSize { evenEdge(W), evenEdge(H) };
}

std::optional<PixelSize> cropPixelSize(
    const NormalizedRect& crop, double pointW, double pointH, double scale, PixelSize baseOutputSize, int cap)
{
    if (!validDisplay(pointW, pointH))
        return std::nullopt;
    if (isFullFrame(crop))
        return baseOutputSize;
    const double s = std::isfinite(scale) && scale > 0 ? scale : 1.0;
    const auto [w, h] = capped(crop.width * pointW * s, crop.height * pointH * s, cap);
    return PixelSize { evenEdge(w), evenEdge(h) };
}

platform::CaptureRect sourceRect(const NormalizedRect& crop, double pointW, double pointH)
{
    return { crop.x * pointW, crop.y * pointH, crop.width * pointW, crop.height * pointH };
}

int64_t nativeLongEdge(double pointW, double pointH, double scale)
{
    const double edge = std::max(pointW, pointH) * scale;
    return clampRounded(edge, 0, maxPixelEdge, 0);
}

CaptureResolution::Fit currentFit(int requested, std::optional<int> viewerCount,
    const std::vector<int64_t>& viewerNeeds, int64_t nativeLongEdge)
{
    if (requested != 0)
        return { requested, "explicit " + std::to_string(requested) };
    if (!viewerCount)
        return { 0, "native" };
    const auto fit = CaptureResolution::fitLongEdge(viewerNeeds, *viewerCount, nativeLongEdge);
    if (fit.maxDim == 0)
        return fit;
    return { 0, "native (fit off; would be " + fit.reason + ")" };
}

std::string fitTag(const std::string& fitReason)
{
    if (fitReason.rfind("fit ", 0) == 0) {
        std::string digits;
        for (size_t i = 4; i < fitReason.size() && fitReason[i] >= '0' && fitReason[i] <= '9'; ++i)
            digits += fitReason[i];
        return digits;
    }
    if (fitReason.rfind("congestion", 0) == 0)
        return "congested";
    if (fitReason.rfind("explicit", 0) == 0)
        return "explicit";
    return "native";
}

} // namespace kovra::CropFit

namespace kovra {

std::string CropEchoLatch::frameLine(const CropEcho& echo, PolicyTime now)
{
    return formatText("crop echo on frame: +%.0fms after the capture stream's reconfiguration → %dx%d px",
        secondsBetween(echo.appliedAt, now) * 1000, echo.pxW, echo.pxH);
}

std::string CropEchoLatch::backstopLine()
{
    return "crop echo via backstop (no frame within 300ms of the capture stream's reconfiguration)";
}

int cropVersionToEcho(int& lastCropV, int v)
{
    if (v > 0)
        lastCropV = v;
    return lastCropV;
}

std::string cropAppliedLine(const NormalizedRect& rect, bool full, PixelSize size, double milliseconds)
{
    const std::string what = full ? std::string("FULL")
                                  : formatText("x=%.3f y=%.3f w=%.3f h=%.3f → %dx%d px", rect.x, rect.y,
                                      rect.width, rect.height, size.w, size.h);
    return "crop applied: " + what + formatText(" (capture stream reconfigured in %.0fms)", milliseconds);
}

} // namespace kovra
