// Repeats of the last picture while the screen is still: the constant-rate timer fills every
// empty frame slot at the capture rate, and the still repeats re-send a large still picture after
// half a second and then every second so the encoder can sharpen it. Any other picture that has
// been still for half a second gets one refinement run: a second of repeats (at the capture rate,
// 15 a second at most), in which the rate-controlled encoder spends its budget on what it sent
// coarsely while the screen changed (text that scrolled leaves faint traces otherwise), and a
// keyframe asked for meanwhile finds a picture to encode. All run on the capture
// queue, beside the frame intake, and hand their copies (sharing the picture) to the same sinks.
#include "engine/streamer/constant_rate.h"
#include "engine/streamer/idle_park.h"
#include "engine/streamer/policy_support.h"
#include "engine/streamer/screen_streamer_private.h"
#include "parlane/codec/kovra_still_signal.h"

#include <algorithm>
#include <cmath>

namespace kovra {

namespace {

double repeatClockNow()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int64_t repeatClockNowNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace

// --- constant rate ---

void ScreenStreamer::armConstantFPSTimer()
{
    uint64_t id = 0;
    int rate = 1;
    {
        std::lock_guard lock(cfpsLock_);
        id = ++cfpsTimerID_;
        rate = std::max(1, maxFPS_.load());
        cfpsWindowStart_ = repeatClockNow();
        cfpsSynth_ = 0;
        cfpsCopyFailures_ = 0;
        if (!IdleTimers::cfpsTimerWanted(constantFPS_, cfpsCaptureActive_, cfpsIdleCancel_))
            return;
    }
    const double interval = ConstantRate::intervalFor(rate);
    scheduleConstantFPSTick(interval, id);
}

void ScreenStreamer::scheduleConstantFPSTick(double interval, uint64_t timerID)
{
    onCaptureQueueAfter(interval, [interval, timerID](ScreenStreamer& self) {
        {
            std::lock_guard lock(self.cfpsLock_);
            if (self.cfpsTimerID_ != timerID)
                return; // replaced or cancelled: this timer stops
        }
        self.scheduleConstantFPSTick(interval, timerID);
        self.constantFPSTick(interval, timerID);
    });
}

void ScreenStreamer::cancelConstantFPSTimer()
{
    std::lock_guard lock(cfpsLock_);
    ++cfpsTimerID_;
    lastVideoSample_.reset();
}

void ScreenStreamer::cancelConstantFPSTimerUnlessWanted()
{
    std::lock_guard lock(cfpsLock_);
    if (IdleTimers::cfpsTimerWanted(constantFPS_, cfpsCaptureActive_, cfpsIdleCancel_))
        return;
    ++cfpsTimerID_;
    lastVideoSample_.reset();
}

void ScreenStreamer::invalidateConstantFPS()
{
    std::lock_guard lock(cfpsLock_);
    ++cfpsGen_;
    lastVideoSample_.reset();
    synthSlot_ = 0;
    cfpsHoldUntil_ = repeatClockNow() + ConstantRate::holdAfterInvalidateSeconds;
}

void ScreenStreamer::constantFPSTick(double interval, uint64_t timerID)
{
    const double now = repeatClockNow();
    platform::CaptureSample copy;
    double still = 0;
    std::optional<std::string> summary;
    {
        std::lock_guard lock(cfpsLock_);
        if (timerID != cfpsTimerID_ || !constantFPS_ || !cfpsCaptureActive_ || !lastVideoSample_
            || !lastRealPTS_)
            return;
        still = now - lastVideoAt_;
        const auto slot = ConstantRate::slotToFill(still, interval, synthSlot_);
        if (!slot)
            return; // this slot already has its frame
        synthSlot_ = *slot;
        copy = *lastVideoSample_; // shares the picture
        copy.presentationTimeNs = ConstantRate::repeatPtsNs(*lastRealPTS_, *slot, interval);
        // Still report: the held picture is still the newest capture.
        if (still >= StillRepeat::firstDelaySeconds && stillWanted_ && copy.imageBuffer
            && copy.imageBuffer != cfpsMarked_ && lastAnyFrame_
            && lastAnyFrame_->imageBuffer == copy.imageBuffer
            && StillRepeat::qualifies(copy.imageBuffer->width(), copy.imageBuffer->height())) {
            if (auto self = weak_from_this().lock())
                parlane::KovraStillSignal::markRepeat(copy.imageBuffer, lastVideoAt_, self);
            cfpsMarked_ = copy.imageBuffer;
        }
        lastEmittedPTS_ = copy.presentationTimeNs;
        ++cfpsSynth_;
        if (ConstantRate::windowClosed(cfpsWindowStart_, now)) {
            summary = ConstantRate::summaryLine(
                cfpsSynth_, now - cfpsWindowStart_, std::max(1, maxFPS_.load()), cfpsCopyFailures_, 0);
            cfpsSynth_ = 0;
            cfpsCopyFailures_ = 0;
            cfpsWindowStart_ = now;
        }
    }
    fanOutVideo(copy);
    if (summary)
        log(*summary);
}

// --- still repeats ---

void ScreenStreamer::refineTick(platform::PixelBuffer::Ptr picture, int remaining, double interval)
{
    platform::CaptureSample copy;
    {
        std::lock_guard lock(cfpsLock_);
        // A real frame, a stop or constant-rate mode ends the run.
        if (!picture || !cfpsCaptureActive_ || constantFPS_ || !lastAnyFrame_
            || lastAnyFrame_->imageBuffer != picture)
            return;
        copy = *lastAnyFrame_; // shares the picture
        copy.presentationTimeNs
            = StillRepeat::repeatPtsNs(repeatClockNowNs(), copy.presentationTimeNs, stillLastEmitPTS_);
        stillLastEmitPTS_ = copy.presentationTimeNs;
        lastEmittedPTS_ = copy.presentationTimeNs;
        ++refineRepeats_;
    }
    fanOutVideo(copy);
    if (remaining > 1) {
        onCaptureQueueAfter(interval, [picture = std::move(picture), remaining, interval](ScreenStreamer& self) {
            self.refineTick(picture, remaining - 1, interval);
        });
    }
}

void ScreenStreamer::armStillTimer()
{
    const double now = repeatClockNow();
    const double due = now + StillRepeat::firstDelaySeconds;
    uint64_t generation = 0;
    {
        std::lock_guard lock(cfpsLock_);
        if (StillRepeat::keepScheduled(stillTimerArmed_, stillDueAt_, now))
            return;
        stillTimerArmed_ = true;
        generation = ++stillTickGen_;
        stillDueAt_ = due;
    }
    scheduleStillTick(StillRepeat::firstDelaySeconds, generation);
}

void ScreenStreamer::scheduleStillTick(double seconds, uint64_t generation)
{
    onCaptureQueueAfter(seconds, [generation](ScreenStreamer& self) { self.stillTick(generation); });
}

void ScreenStreamer::stillTick(uint64_t generation)
{
    const double now = repeatClockNow();
    bool echoPending = false;
    {
        std::lock_guard lock(echoLock_);
        echoPending = pendingEcho_.pending();
    }
    StillRepeat::TickInputs in;
    platform::CaptureSample frame;
    {
        std::lock_guard lock(cfpsLock_);
        in.currentGeneration = generation == stillTickGen_;
        in.stillWanted = stillWanted_;
        in.captureActive = cfpsCaptureActive_;
        in.constantFPS = constantFPS_;
        in.hasFrame = lastAnyFrame_.has_value();
        in.lastFrameAt = lastAnyFrameAt_;
        if (lastAnyFrame_) {
            frame = *lastAnyFrame_;
            if (frame.imageBuffer) {
                in.width = frame.imageBuffer->width();
                in.height = frame.imageBuffer->height();
            }
        }
    }
    in.now = now;
    in.echoPending = echoPending;
    in.intentionalIdle = intentionalIdle_.load();
    in.refineWanted = true;
    const StillRepeat::TickDecision decision = StillRepeat::decideTick(in);
    switch (decision.kind) {
    case StillRepeat::TickDecision::Kind::stale:
        return;
    case StillRepeat::TickDecision::Kind::refine: {
        std::optional<std::string> line;
        const int frames = StillRepeat::refineFrames(maxFPS_.load());
        {
            std::lock_guard lock(cfpsLock_);
            if (generation != stillTickGen_)
                return;
            stillTimerArmed_ = false; // the next real frame arms a new tick
            ++refineRuns_;
            if (StillRepeat::logEpisode(refineRuns_, refineLogAt_, now)) {
                refineLogAt_ = now;
                line = formatText("still: refinement run of %d repeats after %.0f ms still (run %lld, %dx%d)",
                    frames, decision.stillSeconds * 1000, (long long)refineRuns_, in.width, in.height);
            }
        }
        if (line)
            log(*line);
        refineTick(frame.imageBuffer, frames, ConstantRate::intervalFor(StillRepeat::refineRate(maxFPS_.load())));
        return;
    }
    case StillRepeat::TickDecision::Kind::disarm: {
        std::lock_guard lock(cfpsLock_);
        if (generation == stillTickGen_)
            stillTimerArmed_ = false;
        return;
    }
    case StillRepeat::TickDecision::Kind::reschedule: {
        uint64_t next = 0;
        {
            std::lock_guard lock(cfpsLock_);
            if (generation != stillTickGen_)
                return;
            next = ++stillTickGen_;
            stillDueAt_ = now + decision.after;
        }
        scheduleStillTick(decision.after, next);
        return;
    }
    case StillRepeat::TickDecision::Kind::repeat:
        break;
    }
    auto self = shared_from_this();
    platform::CaptureSample copy = frame; // shares the picture
    std::optional<std::string> episodeLine;
    uint64_t next = 0;
    {
        std::lock_guard lock(cfpsLock_);
        if (!stillWanted_ || !cfpsCaptureActive_ || constantFPS_ || generation != stillTickGen_
            || !lastAnyFrame_ || lastAnyFrame_->imageBuffer != frame.imageBuffer) {
            stillTimerArmed_ = false;
            return;
        }
        copy.presentationTimeNs
            = StillRepeat::repeatPtsNs(repeatClockNowNs(), frame.presentationTimeNs, stillLastEmitPTS_);
        const uint64_t seq = parlane::KovraStillSignal::markRepeat(frame.imageBuffer, lastAnyFrameAt_, self);
        lastRepeatPTS_ = copy.presentationTimeNs;
        lastEmittedPTS_ = copy.presentationTimeNs;
        stillLastEmitPTS_ = copy.presentationTimeNs;
        ++stillRepeats_;
        if (stillRepeats_ == 1 || seq != stillLastSeq_) {
            stillLastSeq_ = seq;
            ++stillEpisodes_;
            if (StillRepeat::logEpisode(stillEpisodes_, stillLogAt_, now)) {
                stillLogAt_ = now;
                episodeLine = StillRepeat::episodeLine(
                    decision.stillSeconds, seq, stillRepeats_, in.width, in.height);
            }
        }
        next = ++stillTickGen_;
        stillDueAt_ = now + StillRepeat::repeatEverySeconds;
    }
    if (episodeLine)
        log(*episodeLine);
    fanOutVideo(copy);
    scheduleStillTick(StillRepeat::repeatEverySeconds, next);
    SourceFrameGrab::maybeWrite(frame.imageBuffer);
}

} // namespace kovra
