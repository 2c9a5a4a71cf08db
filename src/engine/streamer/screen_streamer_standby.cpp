// The shared capture's idle intent (standby and cable park stop the stream; a viewer coming
// back wakes the display and restarts it), the display wake, and the content filter: the live
// swap of the filter and single-application capture.
#include "engine/input/input_clocks.h"
#include "engine/input/serial_timer_queue.h"
#include "engine/streamer/capture_exclusions.h"
#include "engine/streamer/capture_power.h"
#include "engine/streamer/rearm_schedule.h"
#include "engine/streamer/screen_streamer_private.h"

#include <algorithm>
#include <cstdio>

namespace kovra {

namespace {

double standbyClockNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

// --- idle intent ---

void ScreenStreamer::applyIdleIntentNow()
{
    bool want = false;
    bool cable = false;
    {
        std::lock_guard lock(cropLock_);
        cable = cableParkHolders_.parked();
        want = StandbyPolicy::idleWanted(standbyAsked_, cable);
        if (intentionalIdle_.load() == want)
            return;
        intentionalIdle_ = want;
    }
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    if (want) {
        log(StandbyPolicy::idleLine(cable));
        parlane::spawn(
            [weak](parlane::CancelToken) -> QCoro::Task<void> {
                auto self = weak.lock();
                if (!self || self->restarting_.load())
                    co_return;
                auto idling = self->onControlChain([self] { return self->applyIdleNow(); });
                co_await idling;
            },
            parlane::CancelToken::create(), parlane::Executor::main());
        return;
    }
    log("viewer connected → restarting capture");
    hooks_.declareDisplayWake();
    parlane::spawn(
        [weak](parlane::CancelToken) -> QCoro::Task<void> {
            if (auto self = weak.lock())
                co_await self->restartCapture(false);
        },
        parlane::CancelToken::create(), parlane::Executor::main());
}

void ScreenStreamer::declareDisplayWakeNow()
{
    if (!powerHolds_)
        return;
    const auto wake
        = powerHolds_->declareDisplayWake([] { KovraActivityClock::noteKeepalive(standbyClockNow()); });
    if (wake.failureLine)
        log(*wake.failureLine);
    // The wake lapses 60 s after the newest one; the timers never outlive the holds.
    CapturePowerHolds* holds = powerHolds_.get();
    const uint64_t generation = wake.generation;
    timers_->after(std::chrono::duration<double>(DisplayWakeHold::holdSeconds),
        [holds, generation] { holds->releaseWakeIfCurrent(generation); });
}

// --- content filter and single-app capture ---

QCoro::Task<bool> ScreenStreamer::swapFilterBody(std::shared_ptr<platform::ScreenCaptureStream> stream)
{
    const uint32_t displayId = capturedDisplayID_.load();
    std::optional<std::string> bundle;
    {
        std::lock_guard lock(streamMutex_);
        bundle = captureAppBundleID_;
    }
    std::string failure;
    try {
        auto reading = options_.contentCache->current();
        auto content = co_await reading;
        const bool listed = std::any_of(content->displays.begin(), content->displays.end(),
            [displayId](const platform::DisplayInfo& d) { return d.displayId == displayId; });
        if (!listed)
            throw StreamerError("kovra", 1, "display " + std::to_string(displayId) + " gone");
        platform::ContentFilter filter;
        const auto app = bundle && !bundle->empty()
            ? std::find_if(content->applications.begin(), content->applications.end(),
                [&](const platform::RunningApplicationInfo& a) { return a.bundleIdentifier == *bundle; })
            : content->applications.end();
        if (app != content->applications.end()) {
            filter = platform::ContentFilter::forDisplayIncluding(displayId, { app->processId });
        } else {
            auto excluding = hooks_.excludedWindows();
            auto excluded = co_await excluding;
            filter = platform::ContentFilter::forDisplay(displayId, std::move(excluded));
        }
        stream->updateContentFilter(filter);
        {
            std::lock_guard lock(cropLock_);
            currentFilter_ = filter;
        }
        log("focus: LIVE filter swap → " + (bundle ? *bundle : std::string("whole display"))
            + " (no restart)");
        co_return true;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    log("focus: live filter swap failed (" + failure + ") — falling back to restart");
    co_return false;
}

QCoro::Task<void> ScreenStreamer::swapFilterLive()
{
    auto self = shared_from_this();
    auto running = onControlChain([self]() -> QCoro::Task<void> { return self->swapOrRestartBody(); });
    co_await running;
}

QCoro::Task<std::vector<uint32_t>> ScreenStreamer::excludedWindowsNow()
{
    const std::set<uint32_t> ids = CaptureExclusions::windowIDs();
    if (ids.empty()) {
        co_return std::vector<uint32_t> {};
    }
    auto cache = options_.contentCache;
    platform::ShareableContentPtr content;
    try {
        // One fresh read, no waiting for the windows to be listed: every one is left out by its id
        // either way, and a cover waits for this filter before it is mapped.
        cache->invalidate();
        auto reading = cache->current();
        content = co_await reading;
    } catch (...) {
        content.reset();
    }
    if (!content) {
        log("capture: could not read windows to exclude the Kovra Lock cover; left out by their ids");
        co_return std::vector<uint32_t>(ids.begin(), ids.end());
    }
    // The listed covers first; one the listing still lacks is left out by its id all the same:
    // X11 lists only the window manager's clients, never the override-redirect covers, and its
    // capture places an excepted window it does not list on top by itself. Dropping it showed
    // viewers the cover instead of the desktop under it.
    std::vector<uint32_t> found;
    for (const auto& w : content->windows) {
        if (ids.count(w.windowId))
            found.push_back(w.windowId);
    }
    const size_t listed = found.size();
    for (const uint32_t id : ids) {
        if (std::find(found.begin(), found.end(), id) == found.end())
            found.push_back(id);
    }
    if (listed < ids.size()) {
        log("capture: " + std::to_string(ids.size() - listed) + " of " + std::to_string(ids.size())
            + " Kovra Lock windows not listed; left out by their ids");
    }
    co_return found;
}

void ScreenStreamer::observeExclusions()
{
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    exclusionObserver_ = CaptureExclusions::observe([weak](std::shared_ptr<void> taken) {
        auto self = weak.lock();
        // A stopped stream is kept but must not be revived by a swap's fallback restart.
        if (!self || !self->hasStream() || !self->wantCapture()) {
            return; // nothing runs: the next start reads the exclusions
        }
        // `taken` is held until the stream has the new filter.
        parlane::spawn(
            [weak, taken = std::move(taken)](parlane::CancelToken) mutable -> QCoro::Task<void> {
                if (auto streamer = weak.lock())
                    co_await streamer->swapFilterLive();
                taken.reset();
            },
            parlane::CancelToken::create(), parlane::Executor::main());
    });
}

QCoro::Task<void> ScreenStreamer::swapOrRestartBody()
{
    auto stream = currentStream();
    if (stream) {
        auto swapping = swapFilterBody(stream);
        if (co_await swapping)
            co_return;
    } else if (!wantCapture_.load() || intentionalIdle()) {
        co_return; // nothing runs: the next start builds its filter from the settings
    }
    try {
        auto switching = switchBody(capturedDisplayID_.load());
        co_await switching;
    } catch (...) {
    }
}

QCoro::Task<void> ScreenStreamer::setCaptureApp(std::optional<std::string> bundle)
{
    if (bundle && bundle->empty())
        bundle.reset();
    const uint64_t seq = ++captureAppSeq_;
    auto self = shared_from_this();
    // One swap at a time on the control chain; a request that a newer one overtook while it
    // waited does nothing, so the newest filter is the one left in force.
    auto running = onControlChain([self, seq, bundle]() -> QCoro::Task<void> {
        if (self->captureAppSeq_.load() != seq)
            co_return;
        {
            std::lock_guard lock(self->streamMutex_);
            if (self->captureAppBundleID_ == bundle)
                co_return;
            self->captureAppBundleID_ = bundle;
        }
        auto swapping = self->swapOrRestartBody();
        co_await swapping;
    });
    co_await running;
}

} // namespace kovra
