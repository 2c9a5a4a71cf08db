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

std::string unionText(const platform::CaptureRect& r)
{
    char text[96];
    std::snprintf(text, sizeof text, "(%.3f,%.3f,%.3f,%.3f)", r.x, r.y, r.width, r.height);
    return text;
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

std::optional<platform::CaptureRect> ScreenStreamer::windowUnion(const std::string& bundleID,
    const platform::CaptureRect& displayBounds, const platform::ShareableContent* content)
{
    if (!(displayBounds.width > 0) || !(displayBounds.height > 0) || !content)
        return std::nullopt;
    const double dx0 = displayBounds.x;
    const double dy0 = displayBounds.y;
    const double dx1 = displayBounds.x + displayBounds.width;
    const double dy1 = displayBounds.y + displayBounds.height;
    std::optional<platform::CaptureRect> all;
    for (const platform::WindowInfo& w : content->windows) {
        if (!w.owningApplication || w.owningApplication->bundleIdentifier != bundleID || !w.isOnScreen
            || w.windowLayer != 0 || !(w.frame.width > 40) || !(w.frame.height > 40))
            continue;
        const auto& f = w.frame;
        if (f.x >= dx1 || f.y >= dy1 || f.x + f.width <= dx0 || f.y + f.height <= dy0)
            continue;
        if (!all) {
            all = f;
            continue;
        }
        const double x0 = std::min(all->x, f.x);
        const double y0 = std::min(all->y, f.y);
        const double x1 = std::max(all->x + all->width, f.x + f.width);
        const double y1 = std::max(all->y + all->height, f.y + f.height);
        all = platform::CaptureRect { x0, y0, x1 - x0, y1 - y0 };
    }
    if (!all)
        return std::nullopt;
    const double x0 = std::max(all->x, dx0);
    const double y0 = std::max(all->y, dy0);
    const double x1 = std::min(all->x + all->width, dx1);
    const double y1 = std::min(all->y + all->height, dy1);
    if (x1 - x0 <= 4 || y1 - y0 <= 4)
        return std::nullopt;
    return platform::CaptureRect { (x0 - dx0) / displayBounds.width, (y0 - dy0) / displayBounds.height,
        (x1 - x0) / displayBounds.width, (y1 - y0) / displayBounds.height };
}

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
    std::function<bool(const platform::ShareableContentPtr&)> allListed
        = [ids](const platform::ShareableContentPtr& content) {
              size_t listed = 0;
              for (const auto& w : content ? content->windows : std::vector<platform::WindowInfo> {})
                  listed += ids.count(w.windowId);
              return listed >= ids.size();
          };
    platform::ShareableContentPtr content;
    try {
        // A cover just built may not be listed yet: up to three more reads, 0.25 s apart.
        cache->invalidate();
        auto reading = cache->current(allListed, 4, 0.25);
        auto read = co_await reading;
        content = read.first;
    } catch (...) {
        content.reset();
    }
    if (!content) {
        log("capture: could not read windows to exclude the Kovra Lock cover; sharingType .none still "
            "hides it");
        co_return std::vector<uint32_t> {};
    }
    std::vector<uint32_t> found;
    for (const auto& w : content->windows) {
        if (ids.count(w.windowId))
            found.push_back(w.windowId);
    }
    if (found.size() < ids.size()) {
        log("capture: " + std::to_string(ids.size() - found.size()) + " of " + std::to_string(ids.size())
            + " Kovra Lock windows not listed; left out by id");
        // A window manager lists only the windows it manages, never the override-redirect covers;
        // the capture finds an unlisted window itself (and skips one that does not exist).
        for (const uint32_t id : ids) {
            if (std::find(found.begin(), found.end(), id) == found.end())
                found.push_back(id);
        }
    }
    co_return found;
}

void ScreenStreamer::observeExclusions()
{
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    exclusionObserver_ = CaptureExclusions::observe([weak] {
        auto self = weak.lock();
        // A stopped stream is kept but must not be revived by a swap's fallback restart.
        if (!self || !self->hasStream() || !self->wantCapture()) {
            return; // nothing runs: the next start reads the exclusions
        }
        parlane::spawn(
            [weak](parlane::CancelToken) -> QCoro::Task<void> {
                if (auto streamer = weak.lock())
                    co_await streamer->swapFilterLive();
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

QCoro::Task<platform::ShareableContentPtr> ScreenStreamer::readContentOrNone()
{
    try {
        auto reading = options_.contentCache->current();
        co_return co_await reading;
    } catch (...) {
        co_return platform::ShareableContentPtr();
    }
}

QCoro::Task<std::optional<platform::CaptureRect>> ScreenStreamer::setFocusedApp(
    std::optional<std::string> bundle)
{
    // The content read may resume after the caller let go: the displays read after it must still
    // be this streamer's.
    auto self = shared_from_this();
    if (!bundle || bundle->empty()) {
        if (captureAppBundleID()) {
            auto swapping = setCaptureApp(std::nullopt);
            co_await swapping;
        }
        co_return std::nullopt;
    }
    auto reading = readContentOrNone();
    const platform::ShareableContentPtr content = co_await reading;
    const uint32_t captured = capturedDisplayID_.load();
    std::optional<uint32_t> disp;
    if (options_.displays)
        disp = displayOfApp(*bundle, content.get(), *options_.displays);
    const uint32_t target = disp.value_or(captured);
    std::optional<platform::CaptureRect> bounds
        = options_.displays ? options_.displays->bounds(target) : std::nullopt;
    const auto area = bounds ? windowUnion(*bundle, *bounds, content.get()) : std::nullopt;
    if (!area) {
        log("focus: " + *bundle + " has no visible window — staying on the whole display");
        co_return std::nullopt;
    }
    if (target == captured && hasStream()) {
        auto swapping = setCaptureApp(*bundle);
        co_await swapping;
    } else {
        setCaptureAppBundleID(*bundle);
        try {
            auto switching = switchDisplay(target);
            co_await switching;
        } catch (const std::exception& error) {
            log("focus: switch to display " + std::to_string(target) + " failed — " + error.what());
        }
    }
    log("focus: single-app " + *bundle + " on display " + std::to_string(target) + " — window union "
        + unionText(*area));
    co_return area;
}

QCoro::Task<std::optional<platform::CaptureRect>> ScreenStreamer::focusedAppWindowUnion()
{
    auto self = shared_from_this();
    const auto bundle = captureAppBundleID();
    if (!bundle || bundle->empty() || !options_.displays)
        co_return std::nullopt;
    auto reading = readContentOrNone();
    const platform::ShareableContentPtr content = co_await reading;
    const auto bounds = options_.displays->bounds(capturedDisplayID_.load());
    co_return bounds ? windowUnion(*bundle, *bounds, content.get()) : std::nullopt;
}

} // namespace kovra
