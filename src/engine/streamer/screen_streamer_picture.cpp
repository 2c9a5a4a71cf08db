// The picture settings viewers change while the capture runs: frame rate, long edge, crop and
// its echo, pointer, constant rate and the fit to the viewers' windows. The bookkeeping is
// PictureControls under the crop lock; every change is written into the running stream through
// one crop application, and the crop sinks hear the crop once a frame shows it.
#include "engine/input/serial_timer_queue.h"
#include "engine/streamer/screen_streamer_private.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kovra {

namespace {

std::chrono::nanoseconds frameInterval(int fps)
{
    return fps < 2 ? std::chrono::nanoseconds(std::chrono::seconds(1))
                   : std::chrono::nanoseconds(1'000'000'000 / fps);
}

} // namespace

// --- frame rate ---

void ScreenStreamer::setFPS(int fps)
{
    PictureControls::RateOutcome outcome;
    {
        std::lock_guard lock(cropLock_);
        outcome = picture_.setFPS(fps);
        mirrorRateLocked();
    }
    log(outcome.line);
    if (!outcome.changed)
        return;
    reapplyCrop();
    rearmConstantFPSForNewRate();
}

void ScreenStreamer::setConstantFPS(bool on)
{
    bool was = false;
    bool active = false;
    {
        std::lock_guard lock(cfpsLock_);
        was = constantFPS_;
        constantFPS_ = on;
        if (!on) {
            ++cfpsGen_;
            lastVideoSample_.reset();
        }
        active = cfpsCaptureActive_;
    }
    log(std::string("constant-fps: ") + (on ? "on" : "off") + (was == on ? " (unchanged)" : "") + " at "
        + std::to_string(maxFPS_.load()) + " fps");
    if (!on)
        cancelConstantFPSTimer();
    else if (active)
        armConstantFPSTimer();
    else
        cancelConstantFPSTimerUnlessWanted();
}

// --- size and fit ---

CaptureResolution::Fit ScreenStreamer::currentFit(int requested) const
{
    std::function<int()> provider;
    {
        std::lock_guard lock(callbackLock_);
        provider = viewerCountProvider_;
    }
    const std::optional<int> viewers = provider ? std::optional<int>(provider()) : std::nullopt;
    std::lock_guard lock(cropLock_);
    return CropFit::currentFit(requested, viewers, picture_.viewerNeedValues(), picture_.nativeLongEdge());
}

void ScreenStreamer::setQuality(int maxDim, int cropLongEdge)
{
    const CaptureResolution::Fit fit = currentFit(maxDim < 1 ? 0 : maxDim);
    PictureControls::QualityOutcome outcome;
    {
        std::lock_guard lock(cropLock_);
        outcome = picture_.setQuality(maxDim, cropLongEdge, fit);
    }
    if (!outcome.changed || !outcome.baseOutputSize)
        return;
    reapplyCrop();
    log(outcome.line);
}

void ScreenStreamer::noteViewerSize(const std::string& id, int64_t longEdge)
{
    uint64_t generation = 0;
    {
        std::lock_guard lock(cropLock_);
        if (!picture_.noteViewerSize(id, longEdge))
            return;
        generation = ++fitDebounce_;
    }
    const std::string reason = "viewer " + id + " shows " + std::to_string(longEdge) + " px";
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    parlane::Executor::main().postAfter(
        std::chrono::milliseconds(int64_t(CropFit::refitDelaySeconds * 1000)), [weak, generation, reason] {
            auto self = weak.lock();
            if (!self)
                return;
            {
                std::lock_guard lock(self->cropLock_);
                if (self->fitDebounce_ != generation)
                    return; // a newer size report scheduled its own refit
            }
            self->refit(reason);
        });
}

void ScreenStreamer::viewerSeatMoved(const std::string& from, const std::string& to)
{
    std::lock_guard lock(cropLock_);
    picture_.viewerSeatMoved(from, to);
}

bool ScreenStreamer::viewerLeft(const std::string& id)
{
    PictureControls::LeftOutcome outcome;
    {
        std::lock_guard lock(cropLock_);
        outcome = picture_.viewerLeft(id);
    }
    for (const auto& line : outcome.lines)
        log(line);
    if (outcome.restorePointer)
        setShowsCursor(true, std::nullopt);
    if (outcome.resetCrop)
        setCrop(CropFit::unitRect(), 0, std::nullopt);
    return outcome.resetCrop;
}

void ScreenStreamer::refit(const std::string& reason)
{
    {
        std::lock_guard lock(cropLock_);
        if (picture_.requestedMaxDim() != 0)
            return; // an explicit size stays until the next setQuality
    }
    const CaptureResolution::Fit fit = currentFit(0);
    std::optional<std::string> line;
    {
        std::lock_guard lock(cropLock_);
        line = picture_.refit(reason, fit);
    }
    if (!line)
        return;
    log(*line);
    setQuality(0, 0);
}

std::string ScreenStreamer::fitTag() const
{
    std::lock_guard lock(cropLock_);
    return picture_.fitTag();
}

// --- pointer and crop ---

void ScreenStreamer::setShowsCursor(bool on, const std::optional<std::string>& owner)
{
    PictureControls::CursorOutcome outcome;
    {
        std::lock_guard lock(cropLock_);
        outcome = picture_.setShowsCursor(on, owner);
        wantsCursor_ = picture_.wantsCursor();
    }
    if (!outcome.apply)
        return;
    reapplyCrop();
    log(outcome.line);
}

void ScreenStreamer::setCrop(
    const platform::CaptureRect& normalized, int64_t v, const std::optional<std::string>& owner)
{
    PictureControls::CropRequest request;
    uint64_t generation = 0;
    {
        std::lock_guard lock(cropLock_);
        request = picture_.noteCropRequest(normalized, owner);
        generation = ++cropDebounce_;
    }
    const int version = int(std::clamp<int64_t>(v, 0, std::numeric_limits<int>::max()));
    onCaptureQueueAfter(
        CropFit::cropDelaySeconds, [generation, rect = request.rect, version](ScreenStreamer& self) {
            {
                std::lock_guard lock(self.cropLock_);
                if (self.cropDebounce_ != generation)
                    return; // a newer crop within the delay replaces this one
            }
            self.applyCrop(rect, version);
        });
}

void ScreenStreamer::clearCropForCompany()
{
    {
        std::lock_guard lock(cropLock_);
        const auto asked = cropUpdates_.requested();
        if (!picture_.companyNeedsFullFrame() && (!asked || CropFit::isFullFrame(*asked)))
            return;
    }
    log("crop: another device is viewing this computer → full frame for everyone");
    setCrop(CropFit::unitRect(), 0, std::nullopt);
}

platform::CaptureRect ScreenStreamer::appliedCrop() const
{
    std::lock_guard lock(cropLock_);
    return picture_.appliedCrop();
}

platform::CaptureRect ScreenStreamer::requestedCrop() const
{
    std::lock_guard lock(cropLock_);
    return cropUpdates_.requested().value_or(picture_.appliedCrop());
}

void ScreenStreamer::shapeLocked(
    platform::StreamConfiguration& config, const platform::CaptureRect& crop) const
{
    const PixelSize base = picture_.baseOutputSize();
    if (CropFit::isFullFrame(crop) || picture_.pointW() <= 0 || picture_.pointH() <= 0) {
        config.sourceRect.reset();
        config.width = base.w;
        config.height = base.h;
        return;
    }
    config.sourceRect = CropFit::sourceRect(crop, picture_.pointW(), picture_.pointH());
    const auto size = CropFit::cropPixelSize(
        crop, picture_.pointW(), picture_.pointH(), picture_.pointPixelScale(), base, picture_.cropCap());
    config.width = size ? size->w : base.w;
    config.height = size ? size->h : base.h;
}

void ScreenStreamer::reapplyCrop()
{
    platform::CaptureRect crop;
    {
        std::lock_guard lock(cropLock_);
        crop = cropUpdates_.requested().value_or(picture_.appliedCrop());
    }
    applyCrop(crop, 0);
}

void ScreenStreamer::applyCrop(const platform::CaptureRect& crop, int v)
{
    invalidateConstantFPS();
    platform::StreamConfiguration config;
    uint64_t seq = 0;
    int echoVersion = 0;
    const bool full = CropFit::isFullFrame(crop);
    {
        std::lock_guard lock(cropLock_);
        if (!currentFilter_ || !liveConfig_ || picture_.pointW() <= 0 || picture_.pointH() <= 0)
            return; // no stream yet: its start begins from the full frame
        seq = cropUpdates_.request(crop);
        echoVersion = cropVersionToEcho(lastCropV_, v);
        config = *liveConfig_;
        config.minimumFrameInterval = frameInterval(maxFPS_.load());
        config.showsCursor = picture_.wantsCursor();
        shapeLocked(config, crop);
    }
    // Updates run one after another on the capture queue; one that a newer update overtook is
    // skipped, so the stream ends with the newest settings.
    captureQueue_->async([weak = weak_from_this(), seq, config, crop, full, echoVersion] {
        if (auto self = weak.lock())
            self->runCropUpdate(seq, config, crop, full, echoVersion);
    });
}

void ScreenStreamer::runCropUpdate(uint64_t seq, platform::StreamConfiguration config,
    platform::CaptureRect crop, bool full, int echoVersion)
{
    {
        std::lock_guard lock(cropLock_);
        if (!cropUpdates_.isNewest(seq)) {
            cropUpdates_.refuse(seq);
            return;
        }
    }
    auto stream = currentStream();
    if (!stream) {
        std::lock_guard lock(cropLock_);
        cropUpdates_.refuse(seq);
        return;
    }
    const auto began = std::chrono::steady_clock::now();
    try {
        stream->updateConfiguration(config);
    } catch (const std::exception& error) {
        {
            std::lock_guard lock(cropLock_);
            cropUpdates_.refuse(seq);
        }
        log(std::string("crop reconfiguration failed: ") + error.what());
        return;
    }
    const double ms
        = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    {
        std::lock_guard lock(cropLock_);
        if (!cropUpdates_.accept(seq))
            return;
        picture_.noteCropInForce(crop);
        liveConfig_ = config;
    }
    log(cropAppliedLine(crop, full, PixelSize { config.width, config.height }, ms));
    {
        std::lock_guard lock(echoLock_);
        pendingEcho_.set(CropEcho { crop, config.width, config.height, echoVersion, PolicyClock::now() });
    }
    onCaptureQueueAfter(
        CropFit::echoBackstopSeconds, [](ScreenStreamer& self) { self.flushPendingEcho(true); });
}

void ScreenStreamer::flushPendingEcho(bool viaBackstop)
{
    std::optional<CropEcho> echo;
    {
        std::lock_guard lock(echoLock_);
        echo = pendingEcho_.take();
    }
    if (!echo)
        return;
    log(viaBackstop ? CropEchoLatch::backstopLine() : CropEchoLatch::frameLine(*echo, PolicyClock::now()));
    std::vector<std::shared_ptr<Sink>> sinks;
    {
        std::lock_guard lock(sinkLock_);
        sinks = cropSinks_;
    }
    for (const auto& sink : sinks)
        sink->crop(echo->rect, echo->pxW, echo->pxH, echo->v);
}

void ScreenStreamer::onCaptureQueueAfter(double seconds, std::function<void(ScreenStreamer&)> work)
{
    // The timer thread never holds the streamer: the work runs on the capture queue, which does.
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    std::weak_ptr<parlane::SerialQueue> queue = captureQueue_;
    timers_->after(
        std::chrono::duration<double>(std::max(seconds, 0.0)), [weak, queue, work = std::move(work)] {
            if (auto q = queue.lock()) {
                q->async([weak, work] {
                    if (auto self = weak.lock())
                        work(*self);
                });
            }
        });
}

} // namespace kovra
