// The shared capture: construction, sinks and fan-out, frame intake, the last-frame primer,
// cable park and the state readers.
#include "engine/streamer/screen_streamer.h"

#include "engine/input/input_clocks.h"
#include "engine/input/serial_timer_queue.h"
#include "engine/log/engine_log.h"
#include "engine/streamer/capture_power.h"
#include "engine/streamer/congestion_cap.h"
#include "engine/streamer/constant_rate.h"
#include "engine/streamer/idle_park.h"
#include "engine/streamer/latency_probe.h"
#include "engine/streamer/rearm_schedule.h"
#include "engine/streamer/screen_streamer_private.h"
#include "parlane/codec/kovra_still_signal.h"
#include "platform/video_compression.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace kovra {

namespace {

double mediaTimeNow()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool isComplete(const platform::CaptureSample& sample)
{
    return !sample.info || sample.info->status == platform::FrameStatus::complete;
}

} // namespace

FirstFrameHealState::Action FirstFrameHealState::recordStall()
{
    if (consecutiveStalls > FirstFrameWatchdog::maxConsecutiveStalls - 1) {
        return Action::backoff;
    }
    ++consecutiveStalls;
    return Action::restart;
}

bool FirstFrameWatchdog::decide(int64_t frameCount, bool wantCapture, bool intentionalIdle,
    std::optional<std::chrono::system_clock::time_point> captureStartedAt,
    std::chrono::system_clock::time_point now, double threshold)
{
    if (frameCount != 0 || !wantCapture || intentionalIdle || !captureStartedAt) {
        return false;
    }
    return std::chrono::duration<double>(now - *captureStartedAt).count() > threshold;
}

namespace {

// Every streamer made in this process, for the stop at exit. Never destroyed: capture threads
// may still look at it while the process's statics go.
struct LiveStreamers {
    std::mutex lock;
    std::vector<std::weak_ptr<ScreenStreamer>> all;
    std::atomic<bool> closed { false };
};

LiveStreamers& liveStreamers()
{
    static auto* live = new LiveStreamers;
    return *live;
}

} // namespace

std::shared_ptr<ScreenStreamer> ScreenStreamer::create(bool captureOnly, ScreenStreamerOptions options)
{
    std::shared_ptr<ScreenStreamer> streamer(new ScreenStreamer(captureOnly, std::move(options)));
    streamer->observeExclusions();
    auto& live = liveStreamers();
    std::lock_guard guard(live.lock);
    std::erase_if(live.all, [](const auto& weak) { return weak.expired(); });
    live.all.push_back(streamer);
    return streamer;
}

bool ScreenStreamer::closedForExit()
{
    return liveStreamers().closed.load();
}

QCoro::Task<void> ScreenStreamer::stopAllForExit()
{
    auto& live = liveStreamers();
    live.closed = true;
    std::vector<std::shared_ptr<ScreenStreamer>> streamers;
    {
        std::lock_guard guard(live.lock);
        for (const auto& weak : live.all)
            if (auto streamer = weak.lock())
                streamers.push_back(std::move(streamer));
    }
    for (const auto& streamer : streamers) {
        co_await streamer->stop();
        // Frames taken before the stop are handed out on the capture queue; wait them out.
        streamer->captureQueue_->sync([] {});
    }
}

ScreenStreamer::ScreenStreamer(bool captureOnly, ScreenStreamerOptions options)
    : captureOnly_(captureOnly)
    , options_(std::move(options))
    , hooks_(options_.hooks)
    , cfpsIdleCancel_(IdleTimers::cfpsCancelEnabled(processEnvironment()))
    , capTickWindowStart_(std::chrono::steady_clock::now())
    , captureQueue_(std::make_shared<parlane::SerialQueue>("kovra.capture"))
    , control_(std::make_unique<ControlChain>())
    , timers_(std::make_unique<SerialTimerQueue>("kovra.capture.t"))
{
    if (!options_.contentCache) {
        options_.contentCache = ShareableContentCache::make(options_.capture);
    }
    if (options_.power) {
        powerHolds_ = std::make_unique<CapturePowerHolds>(*options_.power);
    }
    cfpsWindowStart_ = mediaTimeNow();
    ScreenStreamerHooks& h = hooks_;
    ScreenStreamer* self = this; // the hooks live in the streamer and die with it
    if (!h.stillWanted)
        h.stillWanted = [] { return parlane::KovraStillSignal::wanted(); };
    if (!h.noteRealFrame)
        h.noteRealFrame = [](const void* owner) {
            // The signal forgets the owner's still by address; it keeps no reference here.
            parlane::KovraStillSignal::noteRealFrame(
                std::shared_ptr<const void>(std::shared_ptr<const void>(), owner));
        };
    if (!h.applyIdleIntent)
        h.applyIdleIntent = [self] { self->applyIdleIntentNow(); };
    if (!h.declareDisplayWake)
        h.declareDisplayWake = [self] { self->declareDisplayWakeNow(); };
    if (!h.preventDisplaySleep)
        h.preventDisplaySleep = [self] {
            if (!self->powerHolds_)
                return uint32_t(0);
            self->powerHolds_->preventDisplaySleep();
            return self->powerHolds_->holdsDisplaySleep() ? uint32_t(1) : uint32_t(0);
        };
    if (!h.releaseAssertion)
        h.releaseAssertion = [self](uint32_t) {
            if (self->powerHolds_)
                self->powerHolds_->releaseDisplaySleep();
        };
    // The programs fill these from the adopted viewer display (ViewerDisplay::captureHooks); a
    // streamer without them knows no own screen.
    if (!h.viewerDisplayActiveId)
        h.viewerDisplayActiveId = [] { return uint32_t(0); };
    if (!h.viewerDisplayCurrent)
        h.viewerDisplayCurrent = [] { return std::optional<uint32_t>(); };
    if (!h.rebuildIfGone)
        h.rebuildIfGone = [](uint32_t) { return uint32_t(0); };
    if (!h.excludedWindows)
        h.excludedWindows = [self] { return self->excludedWindowsNow(); };
    if (!h.combineCongestion)
        h.combineCongestion = [](const std::vector<LegCongestionReport>& reports) {
            std::vector<CongestionCap::LegReport> legs;
            for (const auto& r : reports)
                legs.push_back(CongestionCap::LegReport { r.cappedLevel });
            const CongestionCap::Ceiling c = CongestionCap::combine(legs);
            return CongestionCeiling { c.longEdge, c.fps };
        };
    if (!h.setQuality)
        h.setQuality = [self](int requestedMaxDim) { self->setQuality(requestedMaxDim, 0); };
    if (!h.applyCrop)
        h.applyCrop = [self](const platform::CaptureRect& crop) { self->applyCrop(crop, 0); };
    if (!h.reArmPause)
        h.reArmPause = ReArmSchedule::pauseSeconds;
    if (!h.log)
        h.log = [](const std::string& line) { kovra::log(line); };

    capturedDisplayID_ = options_.displays ? options_.displays->mainDisplayId() : 0;
    if (const char* only = std::getenv("KOVRA_ONLY_APP")) {
        captureAppBundleID_ = std::string(only);
    }
}

ScreenStreamer::~ScreenStreamer()
{
    hooks_.noteRealFrame(this);
    timers_.reset(); // no delayed work runs from here on
    if (const uint32_t id = sleepAssertionID_.exchange(0)) {
        hooks_.releaseAssertion(id);
    }
    reArmGeneration_ = 0;
    if (lateDisplayWatch_.isValid()) {
        lateDisplayWatch_.cancel();
    }
    std::shared_ptr<platform::VideoCompressionSession> session;
    {
        std::lock_guard lock(sessionMutex_);
        session = std::move(session_);
    }
    if (session) {
        // The encoder's own thread may hold the last reference to the streamer, and a session
        // cannot end on its own thread: it ends on a thread of its own.
        std::thread([session = std::move(session)]() mutable { session.reset(); }).detach();
    }
}

void ScreenStreamer::log(const std::string& line) const
{
    hooks_.log(line);
}

// --- sinks ---

QUuid ScreenStreamer::addVideoSink(VideoSink sink)
{
    auto entry = std::make_shared<Sink>(Sink { QUuid::createUuid(), std::move(sink), {} });
    std::lock_guard lock(sinkLock_);
    videoSinks_.push_back(entry);
    return entry->id;
}

QUuid ScreenStreamer::addAudioSink(AudioSink sink)
{
    auto entry = std::make_shared<Sink>(Sink { QUuid::createUuid(), std::move(sink), {} });
    std::lock_guard lock(sinkLock_);
    audioSinks_.push_back(entry);
    return entry->id;
}

QUuid ScreenStreamer::addCropSink(CropSink sink)
{
    auto entry = std::make_shared<Sink>(Sink { QUuid::createUuid(), {}, std::move(sink) });
    std::lock_guard lock(sinkLock_);
    cropSinks_.push_back(entry);
    return entry->id;
}

void ScreenStreamer::removeSinks(const std::vector<QUuid>& ids)
{
    if (ids.empty()) {
        return;
    }
    const std::set<QUuid> gone(ids.begin(), ids.end());
    auto drop = [&gone](std::vector<std::shared_ptr<Sink>>& list) {
        std::erase_if(list, [&gone](const std::shared_ptr<Sink>& s) { return gone.count(s->id) > 0; });
    };
    {
        std::lock_guard lock(sinkLock_);
        drop(videoSinks_);
        drop(audioSinks_);
        drop(cropSinks_);
    }
    std::lock_guard lock(callbackLock_);
    std::erase_if(
        capturedDisplayHandlers_, [&gone](const auto& entry) { return gone.count(entry.first) > 0; });
}

void ScreenStreamer::rearmConstantFPSForNewRate()
{
    invalidateConstantFPS();
    bool constant = false;
    bool active = false;
    {
        std::lock_guard lock(cfpsLock_);
        constant = constantFPS_;
        active = cfpsCaptureActive_;
    }
    if (constant && active) {
        armConstantFPSTimer();
    } else if (constant) {
        cancelConstantFPSTimerUnlessWanted();
    }
}

void ScreenStreamer::fanOutVideo(const platform::CaptureSample& sample)
{
    VideoSink single;
    {
        std::lock_guard lock(callbackLock_);
        single = onSampleBuffer_;
    }
    if (single) {
        single(sample);
    }
    std::vector<std::shared_ptr<Sink>> sinks;
    {
        std::lock_guard lock(sinkLock_);
        sinks = videoSinks_;
    }
    for (const auto& sink : sinks) {
        sink->frame(sample);
    }
}

void ScreenStreamer::fanOutAudio(const platform::CaptureSample& sample)
{
    std::vector<std::shared_ptr<Sink>> sinks;
    {
        std::lock_guard lock(sinkLock_);
        sinks = audioSinks_;
    }
    for (const auto& sink : sinks) {
        sink->frame(sample);
    }
}

bool ScreenStreamer::pushOneFrame()
{
    std::optional<platform::CaptureSample> frame;
    std::optional<int64_t> lastEmitted;
    {
        std::lock_guard lock(cfpsLock_);
        frame = lastAnyFrame_;
        lastEmitted = lastEmittedPTS_;
    }
    if (!frame) {
        return false;
    }
    const int fps = std::max(maxFPS_.load() < 2 ? 1 : maxFPS_.load(), 1);
    int64_t pts = frame->presentationTimeNs;
    if (lastEmitted && pts <= *lastEmitted) {
        pts = *lastEmitted + 1'000'000'000 / fps;
    }
    platform::CaptureSample copy = *frame; // shares the picture
    copy.presentationTimeNs = pts;
    {
        std::lock_guard lock(cfpsLock_);
        lastEmittedPTS_ = pts;
    }
    fanOutVideo(copy);
    return true;
}

// --- frame intake (capture queue) ---

void ScreenStreamer::intakeScreen(const platform::CaptureSample& sample, uint64_t streamGeneration)
{
    // The probe's callback time: taken first, so the reading includes this intake's own wait.
    const double callbackAt = LatencyProbe::shared().isOn() ? mediaTimeNow() : 0;
    {
        std::lock_guard lock(streamMutex_);
        if (streamGeneration != streamGeneration_) {
            return; // a stream that was replaced or abandoned
        }
    }
    ++capTickTotal_;
    const bool complete = isComplete(sample);
    if (complete) {
        ++capTickComplete_;
    } else {
        ++capTickStatus_[int(sample.info->status)];
    }
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - capTickWindowStart_).count();
    if (elapsed >= 10.0) {
        std::string dropped;
        for (const auto& [status, count] : capTickStatus_) {
            dropped += (dropped.empty() ? "" : " ") + std::string("status") + std::to_string(status) + "="
                + std::to_string(count);
        }
        const std::string suffix = dropped.empty() ? "" : " [dropped: " + dropped + "]";
        char line[160];
        std::snprintf(line, sizeof line, "capture: the X capture stream gave %.1f/s, complete %.1f/s over %.1fs",
            double(capTickTotal_) / elapsed, double(capTickComplete_) / elapsed, elapsed);
        log(line + suffix);
        {
            std::lock_guard lock(cropLock_);
            lastCaptureRate_ = double(capTickComplete_) / elapsed;
        }
        capTickTotal_ = 0;
        capTickComplete_ = 0;
        capTickStatus_.clear();
        capTickWindowStart_ = now;
    }
    // The crop echo goes out with the first complete frame that shows the crop.
    if (complete && sample.imageBuffer) {
        std::optional<PixelSize> echoSize;
        {
            std::lock_guard lock(echoLock_);
            if (const auto& echo = pendingEcho_.peek()) {
                echoSize = PixelSize { echo->pxW, echo->pxH };
            }
        }
        // A frame of the old size was taken before the stream changed: it does not show the crop.
        if (echoSize && echoSize->w == sample.imageBuffer->width()
            && echoSize->h == sample.imageBuffer->height()) {
            flushPendingEcho(false);
        }
    }
    if (!captureOnly_) {
        encodeOwn(sample); // no completeness test: the encoder takes every picture
        return;
    }
    if (!complete || !sample.imageBuffer) {
        return;
    }
    const int64_t n = ++frameCount_;
    stopStreak_ = 0;
    if (n == 1) {
        std::lock_guard lock(streamMutex_);
        captureStartedAt_.reset();
    }
    if (n % 60 == 0) {
        SourceFrameGrab::maybeWrite(sample.imageBuffer);
    }
    bool stillWanted = false;
    std::optional<int64_t> stillLastEmit;
    const double arrived = mediaTimeNow();
    {
        std::lock_guard lock(cfpsLock_);
        lastAnyFrame_ = sample;
        lastAnyFrameAt_ = arrived;
        cfpsMarked_.reset();
        stillWanted = stillWanted_;
        stillLastEmit = stillLastEmitPTS_;
    }
    hooks_.noteRealFrame(this);

    platform::CaptureSample out = sample; // re-timed copies share the picture
    // After still repeats or a refinement run, a real frame goes out after the last repeat.
    if (stillWanted || stillLastEmit) {
        if (stillLastEmit && out.presentationTimeNs <= *stillLastEmit) {
            out.presentationTimeNs = *stillLastEmit + 1'000'000; // 1 ms after the last one handed on
        }
        std::lock_guard lock(cfpsLock_);
        if (!stillLastEmitPTS_ || *stillLastEmitPTS_ < out.presentationTimeNs) {
            stillLastEmitPTS_ = out.presentationTimeNs;
        }
    }
    {
        std::lock_guard lock(cfpsLock_);
        if (constantFPS_ && cfpsCaptureActive_) {
            if (lastEmittedPTS_ && out.presentationTimeNs <= *lastEmittedPTS_) {
                out.presentationTimeNs = *lastEmittedPTS_ + 1'000'000'000 / std::max(1, maxFPS_.load());
            }
            bool echoPending = false;
            {
                std::lock_guard echo(echoLock_);
                echoPending = pendingEcho_.pending();
            }
            // No frame of a geometry being replaced becomes the picture to repeat.
            if (!echoPending && arrived >= cfpsHoldUntil_) {
                lastVideoSample_ = out;
                lastRealPTS_ = out.presentationTimeNs;
                lastVideoAt_ = arrived;
                synthSlot_ = 0;
            }
            lastEmittedPTS_ = out.presentationTimeNs;
        }
    }
    fanOutVideo(out);
    armStillTimer(); // still repeats, or the refinement run once the screen stops changing
    if (callbackAt > 0) {
        LatencyProbe::shared().noteCaptured(out, callbackAt);
    }
}

void ScreenStreamer::intakeAudio(const platform::CaptureSample& sample, uint64_t streamGeneration)
{
    {
        std::lock_guard lock(streamMutex_);
        if (streamGeneration != streamGeneration_) {
            return;
        }
    }
    if (!sample.audioBuffer) {
        return; // data not ready
    }
    AudioSink single;
    {
        std::lock_guard lock(callbackLock_);
        single = onAudioSampleBuffer_;
    }
    if (single) {
        single(sample);
    }
    fanOutAudio(sample);
}

// --- cable park and standby ---

void ScreenStreamer::setCablePark(bool on, const QUuid& owner)
{
    bool before = false;
    bool after = false;
    {
        std::lock_guard lock(cropLock_);
        before = cableParkHolders_.parked();
        cableParkHolders_.set(on, owner);
        after = cableParkHolders_.parked();
    }
    if (before != after) {
        log(std::string("cable display: this capture is ")
            + (after ? "parked (the cable carries the picture)" : "no longer parked for the cable"));
    }
    hooks_.applyIdleIntent();
}

bool ScreenStreamer::holdsCablePark(const QUuid& owner) const
{
    std::lock_guard lock(cropLock_);
    return cableParkHolders_.owners.count(owner) > 0;
}

bool ScreenStreamer::isCableParked() const
{
    std::lock_guard lock(cropLock_);
    return cableParkHolders_.parked();
}

void ScreenStreamer::setStandby(bool on)
{
    {
        std::lock_guard lock(cropLock_);
        standbyAsked_ = on;
    }
    hooks_.applyIdleIntent();
}

std::string LegCongestionReport::printed() const
{
    return cappedLevel ? "capped(level: " + std::to_string(*cappedLevel) + ")" : "clear";
}

void ScreenStreamer::setCongestionReport(
    std::optional<LegCongestionReport> report, const void* leg, const std::string& legName)
{
    PictureControls::CeilingOutcome outcome;
    size_t reporting = 0;
    CongestionCeiling ceiling;
    {
        std::lock_guard lock(cropLock_);
        if (report) {
            congestionReports_[leg] = *report;
        } else {
            congestionReports_.erase(leg);
        }
        std::vector<LegCongestionReport> all;
        for (const auto& [_, r] : congestionReports_) {
            all.push_back(r);
        }
        ceiling = hooks_.combineCongestion(all);
        outcome = picture_.setCongestionCeiling(CongestionCap::Ceiling { ceiling.longEdge, ceiling.fps });
        mirrorRateLocked();
        reporting = congestionReports_.size();
    }
    if (!outcome.changed) {
        return;
    }
    std::string state
        = ceiling.longEdge <= 0 ? "ceiling lifted" : "ceiling " + std::to_string(ceiling.longEdge) + "px";
    if (ceiling.longEdge > 0 && ceiling.fps) {
        state += " @ " + std::to_string(*ceiling.fps) + "fps";
    }
    log("congestion: shared capture " + state + " (" + legName + " reported "
        + (report ? report->printed() : std::string("no viewers")) + "; " + std::to_string(reporting)
        + " leg(s) reporting)");
    hooks_.setQuality(outcome.requestedMaxDim);
    if (outcome.rateMoved) {
        log("fps: congestion ceiling → capturing at " + std::to_string(outcome.rate) + " fps");
        hooks_.applyCrop(requestedCrop());
        rearmConstantFPSForNewRate();
    }
}

CongestionCeiling ScreenStreamer::congestionCeiling() const
{
    std::lock_guard lock(cropLock_);
    const auto c = picture_.congestionCeiling();
    return { c.longEdge, c.fps };
}

bool ScreenStreamer::isStandby() const
{
    std::lock_guard lock(cropLock_);
    return intentionalIdle_.load();
}

bool ScreenStreamer::intentionalIdle() const
{
    std::lock_guard lock(cropLock_);
    return intentionalIdle_.load();
}

// --- state ---

std::optional<uint32_t> ScreenStreamer::selectedDisplayID() const
{
    std::lock_guard lock(streamMutex_);
    return selectedDisplayID_;
}

bool ScreenStreamer::hasStream() const
{
    return currentStream() != nullptr;
}

std::shared_ptr<platform::ScreenCaptureStream> ScreenStreamer::currentStream() const
{
    std::lock_guard lock(streamMutex_);
    return stream_;
}

std::shared_ptr<platform::ScreenCaptureStream> ScreenStreamer::takeStream()
{
    std::lock_guard lock(streamMutex_);
    ++streamGeneration_; // frames of the taken stream are no longer taken
    return std::exchange(stream_, nullptr);
}

bool ScreenStreamer::firstFrameStalled() const
{
    std::optional<std::chrono::system_clock::time_point> startedAt;
    {
        std::lock_guard lock(streamMutex_);
        startedAt = captureStartedAt_;
    }
    return FirstFrameWatchdog::decide(frameCount_.load(), wantCapture_.load(), intentionalIdle_.load(),
        startedAt, std::chrono::system_clock::now(), FirstFrameWatchdog::defaultThreshold);
}

bool ScreenStreamer::captureStalled() const
{
    if (!wantCapture_.load() || intentionalIdle_.load()) {
        return false;
    }
    std::lock_guard lock(streamMutex_);
    if (stream_ || !captureDeadSince_) {
        return false;
    }
    return std::chrono::system_clock::now() - *captureDeadSince_ > std::chrono::seconds(20);
}

std::optional<double> ScreenStreamer::secondsSinceLastFrame() const
{
    std::lock_guard lock(cfpsLock_);
    if (lastAnyFrameAt_ > 0) {
        return mediaTimeNow() - lastAnyFrameAt_;
    }
    return std::nullopt;
}

double ScreenStreamer::recentCaptureRate() const
{
    std::lock_guard lock(cropLock_);
    return lastCaptureRate_;
}

double ScreenStreamer::pointPixelScale() const
{
    std::lock_guard lock(cropLock_);
    return picture_.pointPixelScale();
}

std::pair<int64_t, int64_t> ScreenStreamer::baseOutputSize() const
{
    std::lock_guard lock(cropLock_);
    const PixelSize base = picture_.baseOutputSize();
    return { base.w, base.h };
}

std::optional<platform::ContentFilter> ScreenStreamer::currentFilter() const
{
    std::lock_guard lock(cropLock_);
    return currentFilter_;
}

void ScreenStreamer::setMaxDimension(int pixels)
{
    std::lock_guard lock(cropLock_);
    picture_.setMaxDimension(pixels);
}

void ScreenStreamer::setMaxFPS(int fps)
{
    std::lock_guard lock(cropLock_);
    picture_.setCaptureRate(fps);
    mirrorRateLocked();
}

std::optional<std::string> ScreenStreamer::captureAppBundleID() const
{
    std::lock_guard lock(streamMutex_);
    return captureAppBundleID_;
}

void ScreenStreamer::setOnSampleBuffer(VideoSink handler)
{
    std::lock_guard lock(callbackLock_);
    onSampleBuffer_ = std::move(handler);
}

void ScreenStreamer::setOnAudioSampleBuffer(AudioSink handler)
{
    std::lock_guard lock(callbackLock_);
    onAudioSampleBuffer_ = std::move(handler);
}

void ScreenStreamer::addCapturedDisplayChangedHandler(
    const QUuid& sinkId, std::function<void(uint32_t)> handler)
{
    if (!handler)
        return;
    std::lock_guard lock(callbackLock_);
    capturedDisplayHandlers_.emplace_back(sinkId, std::move(handler));
}

void ScreenStreamer::setViewerCountProvider(std::function<int()> provider)
{
    std::lock_guard lock(callbackLock_);
    viewerCountProvider_ = std::move(provider);
}

int ScreenStreamer::addConsumer()
{
    std::lock_guard lock(consumerLock_);
    return ++consumers_;
}

int ScreenStreamer::removeConsumer()
{
    std::lock_guard lock(consumerLock_);
    consumers_ = std::max(consumers_ - 1, 0);
    return consumers_;
}

} // namespace kovra
