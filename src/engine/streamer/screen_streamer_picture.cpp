// The picture settings viewers change while the capture runs: frame rate, long edge, crop,
// pointer and constant rate. Each is stored (a later stream start reads it) and handed to the
// running stream at once.
#include "engine/streamer/screen_streamer_private.h"

#include <algorithm>
#include <cmath>

namespace kovra {

namespace {

constexpr int defaultCaptureRate = 60;

double clampedUnit(double value)
{
    return std::clamp(value, 0.0, 1.0);
}

} // namespace

void ScreenStreamer::setFPS(int fps)
{
    int target = 0;
    bool changed = false;
    {
        std::lock_guard lock(cropLock_);
        if (!configuredFPS_)
            configuredFPS_ = maxFPS_.load() > 0 ? maxFPS_.load() : defaultCaptureRate;
        rateRequested_ = std::clamp(fps, 0, 120);
        target = rateRequested_ != 0 ? rateRequested_ : *configuredFPS_;
        if (congestionFPS_ && *congestionFPS_ > 0 && *congestionFPS_ < target)
            target = *congestionFPS_;
        changed = target != maxFPS_.load();
        maxFPS_ = target;
    }
    if (!changed)
        return;
    log("fps: capturing at " + std::to_string(target) + " fps"
        + (fps == 0 ? std::string(" (viewer rate withdrawn)") : std::string()));
    hooks_.invalidateConstantFPS();
    reconfigureLive("fps");
}

void ScreenStreamer::setQuality(int maxDim, int cropLongEdge)
{
    bool changed = false;
    int effective = 0;
    {
        std::lock_guard lock(cropLock_);
        requestedMaxDim_ = std::max(0, maxDim);
        cropLongEdge_ = std::max(0, cropLongEdge);
        effective = requestedMaxDim_;
        if (congestionLongEdge_ > 0 && (effective == 0 || congestionLongEdge_ < effective))
            effective = congestionLongEdge_;
        changed = effective != maxDimension_.load();
        maxDimension_ = effective;
        // The picture's size follows the new long edge; the crop keeps its place.
        const auto [w, h] = displayPointSize_;
        if (changed && w > 0 && h > 0) {
            const double k = pointPixelScale_ > 1 ? pointPixelScale_ : 1;
            double W = w * k;
            double H = h * k;
            const double longer = std::max(W, H);
            if (effective > 0 && longer > effective) {
                W *= effective / longer;
                H *= effective / longer;
            }
            baseOutputSize_ = evenEdges(W, H);
        }
    }
    if (!changed)
        return;
    const auto [outW, outH] = baseOutputSize();
    log("quality: long edge " + (effective > 0 ? std::to_string(effective) + "px" : std::string("native"))
        + " → encoding " + std::to_string(outW) + "x" + std::to_string(outH) + " px");
    reconfigureLive("quality");
}

void ScreenStreamer::setCrop(
    const platform::CaptureRect& normalized, int64_t v, const std::optional<std::string>& owner)
{
    platform::CaptureRect rect { clampedUnit(normalized.x), clampedUnit(normalized.y),
        clampedUnit(normalized.width), clampedUnit(normalized.height) };
    rect.width = std::min(rect.width, 1.0 - rect.x);
    rect.height = std::min(rect.height, 1.0 - rect.y);
    // A sliver would make a picture of no pixels: such a crop shows the whole frame.
    if (rect.width < 0.01 || rect.height < 0.01)
        rect = { 0, 0, 1, 1 };
    platform::StreamConfiguration shape;
    {
        std::lock_guard lock(cropLock_);
        appliedCrop_ = rect;
        cropOwner_ = owner;
        shapeLocked(shape);
    }
    std::vector<std::shared_ptr<Sink>> sinks;
    {
        std::lock_guard lock(sinkLock_);
        sinks = cropSinks_;
    }
    for (const auto& sink : sinks)
        sink->crop(rect, shape.width, shape.height, static_cast<int>(v));
    reconfigureLive("crop");
}

void ScreenStreamer::setShowsCursor(bool on)
{
    if (wantsCursor_.exchange(on) == on)
        return;
    reconfigureLive(on ? "pointer shown" : "pointer hidden");
}

void ScreenStreamer::setConstantFPS(bool on)
{
    bool active = false;
    {
        std::lock_guard lock(cfpsLock_);
        constantFPS_ = on;
        active = cfpsCaptureActive_;
    }
    if (on && active)
        hooks_.armConstantFPSTimer();
    else
        hooks_.cancelConstantFPSTimerUnlessWanted();
}

bool ScreenStreamer::constantFPS() const
{
    std::lock_guard lock(cfpsLock_);
    return constantFPS_;
}

void ScreenStreamer::shapeLocked(platform::StreamConfiguration& config) const
{
    const auto [baseW, baseH] = baseOutputSize_;
    const auto [pointW, pointH] = displayPointSize_;
    const auto& crop = appliedCrop_;
    const bool full = crop.x <= 0 && crop.y <= 0 && crop.width >= 1 && crop.height >= 1;
    if (full || pointW <= 0 || pointH <= 0 || baseW <= 0 || baseH <= 0) {
        config.sourceRect.reset();
        config.width = int(baseW);
        config.height = int(baseH);
        return;
    }
    config.sourceRect = platform::CaptureRect { crop.x * pointW, crop.y * pointH, crop.width * pointW,
        crop.height * pointH };
    // The cropped region at the picture's scale, no longer than the crop cap allows.
    double W = crop.width * double(baseW);
    double H = crop.height * double(baseH);
    const int cap = cropLongEdge_ > 0 ? cropLongEdge_ : int(std::max(baseW, baseH));
    const double longer = std::max(W, H);
    if (longer > cap && longer > 0) {
        W *= cap / longer;
        H *= cap / longer;
    }
    const auto [outW, outH] = evenEdges(W, H);
    config.width = int(outW);
    config.height = int(outH);
}

void ScreenStreamer::reconfigureLive(const std::string& what)
{
    auto stream = currentStream();
    platform::StreamConfiguration config;
    {
        std::lock_guard lock(cropLock_);
        if (!liveConfig_ || !stream)
            return; // the next start reads the stored settings
        config = *liveConfig_;
        const int fps = maxFPS_.load();
        config.minimumFrameInterval = fps < 2 ? std::chrono::nanoseconds(std::chrono::seconds(1))
                                              : std::chrono::nanoseconds(1'000'000'000 / fps);
        config.showsCursor = wantsCursor_.load();
        shapeLocked(config);
        liveConfig_ = config;
    }
    try {
        stream->updateConfiguration(config);
    } catch (const std::exception& e) {
        log("capture: " + what + " not applied to the running stream: " + e.what());
    }
}

} // namespace kovra
