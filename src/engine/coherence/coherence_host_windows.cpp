// The window host's per-window paths: bringing a window on screen, attaching and detaching it,
// turning the tracker's change reports into window messages, and reshaping it to a viewer's
// device (and back).
#include "engine/coherence/coherence_host.h"
#include "engine/coherence/window_reshaper.h"
#include "engine/input/serial_timer_queue.h"
#include "platform/defaults.h"

#include <algorithm>
#include <cmath>

namespace kovra::coherence {

using Clock = std::chrono::steady_clock;

namespace {

std::mutex foregroundLock;
std::map<int32_t, Clock::time_point> lastForeground;

std::string boolText(bool v)
{
    return v ? "true" : "false";
}

} // namespace

// ---- on screen ----

bool CoherenceHost::isOnScreenNow(uint32_t windowID)
{
    auto list = platform_.server ? platform_.server->windows() : std::nullopt;
    if (!list) {
        log("coherence: window " + std::to_string(windowID) + " on-screen check NOT MEASURED — "
            + "the window list could not be read; assuming on screen so the attach proceeds");
        return true;
    }
    for (const auto& w : *list) {
        if (w.windowId == windowID)
            return w.isOnScreen();
    }
    return false;
}

std::vector<WireRect> CoherenceHost::onScreenFrames(int32_t pid, uint32_t excluding)
{
    auto list = platform_.server ? platform_.server->windows() : std::nullopt;
    std::vector<WireRect> out;
    if (!list)
        return out;
    for (const auto& w : *list) {
        if (w.processId == pid && w.windowId != excluding && w.isOnScreen() && w.frame.width > 0
            && w.frame.height > 0)
            out.push_back({ w.frame.x, w.frame.y, w.frame.width, w.frame.height });
    }
    return out;
}

CoherenceHost::OnScreenRung CoherenceHost::bringOnScreen(uint32_t windowID, int32_t pid)
{
    if (!platform_.apps || !platform_.apps(pid))
        return OnScreenRung::noApp;
    auto settled = [&](double seconds) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (true) {
            const bool before = Clock::now() < deadline;
            if (isOnScreenNow(windowID))
                return true;
            if (!before)
                return false;
            sleepFor(std::chrono::milliseconds(80));
        }
    };
    // X11 has no hidden applications: activating the window also brings it out of its icon.
    if (platform_.server)
        platform_.server->activate(windowID);
    if (settled(1.5))
        return OnScreenRung::activated;
    if (platform::Defaults::standard().boolValue("KovraNoForegroundEscalation"))
        return OnScreenRung::escalationOff;
    {
        std::lock_guard guard(foregroundLock);
        auto it = lastForeground.find(pid);
        if (it != lastForeground.end() && Clock::now() - it->second < std::chrono::seconds(60))
            return OnScreenRung::throttled;
        lastForeground[pid] = Clock::now();
    }
    if (!platform_.reopenApp || !platform_.reopenApp(pid))
        return OnScreenRung::noneWorked;
    return settled(2.0) ? OnScreenRung::launchServices : OnScreenRung::noneWorked;
}

// ---- attach and detach ----

std::optional<RemoteWindow> CoherenceHost::recordFor(uint32_t windowID)
{
    if (auto known = tracker_->knownWindow(windowID))
        return known;
    for (auto& w : tracker_->snapshot()) {
        if (w.windowID == windowID)
            return w;
    }
    return std::nullopt;
}

void CoherenceHost::attach(uint32_t windowID)
{
    const std::string id = std::to_string(windowID);
    uint64_t releasesAtStart = 0;
    {
        std::unique_lock guard(lock_);
        if (streamers_.contains(windowID) || attaching_.contains(windowID)) {
            auto it = lastFrames_.find(windowID);
            const auto frame = it == lastFrames_.end() ? nullptr : it->second;
            guard.unlock();
            if (frame) {
                std::function<void(uint32_t, const platform::PixelBuffer::Ptr&)> handler;
                {
                    std::lock_guard callbacks(callbackLock_);
                    handler = onFrame_;
                }
                // Twice: the track publishes at its second frame.
                for (int i = 0; handler && i < 2; ++i)
                    handler(windowID, frame);
            }
            return;
        }
        if (streamers_.size() + attaching_.size() >= maxAttached) {
            log("coherence: window " + id + " REFUSED: " + std::to_string(maxAttached)
                + " windows are attached already (the most one host streams)");
            sendGone(windowID, GoneReason::attachFailed);
            return;
        }
        attaching_.insert(windowID);
        releasesAtStart = releases_;
    }
    struct Attaching {
        CoherenceHost* host;
        uint32_t id;
        ~Attaching()
        {
            std::lock_guard guard(host->lock_);
            host->attaching_.erase(id);
        }
    } attaching { this, windowID };

    const auto record = recordFor(windowID);
    const std::string app = record ? record->bundleID : "?";
    if (router_->isMinimized(windowID) || (record && record->isMinimized)) {
        const bool restored = platform_.server && platform_.server->activate(windowID);
        log("coherence: window " + id + " was minimized — restore "
            + (restored ? std::string("succeeded")
                        : "FAILED (the frame-join missed and the app has no single minimized window to fall "
                          "back to); "
                          "expect no frames")
            + "; app=" + app);
        if (restored)
            sleepFor(std::chrono::milliseconds(400));
    }
    if (record && !isOnScreenNow(windowID)) {
        const auto rung = bringOnScreen(windowID, record->pid);
        const bool now = isOnScreenNow(windowID);
        log("coherence: window " + id + " was not on screen: " + std::string(audit(rung)) + "; app=" + app
            + "; onScreenNow=" + boolText(now));
        if (!now && !record->everComposited && record->title.empty()) {
            log("coherence: window " + id + " REFUSED: never composited, untitled, and "
                + std::string(audit(rung)) + " did not bring it on screen; app=" + app + " "
                + wholeSize(record->frame.w, record->frame.h)
                + ". This is the shape of a toolkit's default placeholder, not a window a person can see.");
            sendGone(windowID, GoneReason::attachFailed);
            return;
        }
    }
    auto capture = platform_.makeCapture ? platform_.makeCapture(windowID) : nullptr;
    if (!capture) {
        log("coherence: window " + id + " ATTACH FAILED — no window capture on this host; app=" + app);
        sendGone(windowID, GoneReason::attachFailed);
        return;
    }
    const std::weak_ptr<CoherenceHost> weak = weak_from_this();
    capture->onFrame = [weak, windowID](const platform::PixelBuffer::Ptr& buffer, int64_t) {
        auto self = weak.lock();
        if (!self)
            return;
        {
            std::lock_guard guard(self->lock_);
            if (self->streamers_.contains(windowID) || self->attaching_.contains(windowID))
                self->lastFrames_[windowID] = buffer;
        }
        std::function<void(uint32_t, const platform::PixelBuffer::Ptr&)> handler;
        {
            std::lock_guard guard(self->callbackLock_);
            handler = self->onFrame_;
        }
        if (handler)
            handler(windowID, buffer);
    };
    capture->onNoFirstFrame = [weak, windowID, record] {
        auto self = weak.lock();
        if (!self)
            return;
        const auto now = self->tracker_->snapshot();
        std::string cg = "?";
        for (const auto& w : now) {
            if (w.windowID == windowID)
                cg = boolText(w.isMinimized);
        }
        self->log("coherence: window " + std::to_string(windowID)
            + " NO FIRST FRAME — the capture started the stream and delivered nothing; app="
            + (record ? record->bundleID : "?")
            + " class=" + (record ? std::string(wireName(record->windowClass)) : "?")
            + " minimizedAtAttach=" + (record ? boolText(record->isMinimized) : "?")
            + " minimizedNow=(ax=" + boolText(self->router_->isMinimized(windowID)) + " cg=" + cg + ")");
        self->releaseLocally(windowID);
        self->sendGone(windowID, GoneReason::noFrames);
    };
    capture->onStopped = [weak, windowID](const std::string&) {
        if (auto self = weak.lock())
            self->captureStopped(windowID);
    };
    capture->onGeometry = [weak, windowID](const std::string& line) {
        if (auto self = weak.lock())
            self->log("coherence: window " + std::to_string(windowID) + " frame geometry: " + line);
    };
    capture->onPicture = [weak, windowID](const WindowPicture& picture) {
        if (auto self = weak.lock()) {
            std::lock_guard guard(self->lock_);
            self->pictures_[windowID] = picture;
        }
    };
    try {
        capture->start(CaptureQuality::forClass(record ? record->windowClass : WindowClass::normal));
    } catch (const std::exception& e) {
        log("coherence: window " + id + " ATTACH FAILED — " + e.what() + "; app=" + app
            + " class=" + (record ? std::string(wireName(record->windowClass)) : "?"));
        sendGone(windowID, GoneReason::attachFailed);
        throw;
    }
    std::optional<HeldSize> pending, stale;
    bool released = false;
    {
        std::lock_guard guard(lock_);
        // Every teleport was let go while this capture started (its viewers left, or the leg
        // stopped): storing it now would capture the window for nobody until the next release.
        released = releases_ != releasesAtStart;
        if (!released)
            streamers_[windowID] = capture;
        if (auto it = pendingCaptureSize_.find(windowID); !released && it != pendingCaptureSize_.end()) {
            // Only a size whose reshape was asked after this attach: one held from an earlier
            // teleport of the window (a resize that arrived after its release) is not this one's.
            const auto asked = attachAskedAt_.find(windowID);
            if (asked == attachAskedAt_.end() || it->second.askedAt > asked->second)
                pending = it->second;
            else
                stale = it->second;
            pendingCaptureSize_.erase(it);
        }
    }
    if (released) {
        log("coherence: window " + id + " let go while its capture started; capture stopped");
        stopLater(capture);
        restoreShape(windowID);
        return;
    }
    if (pending) {
        const auto answer = capture->updateSize(pending->w, pending->h, 60);
        log("coherence: capture size for window " + id + " applied at attach (" + std::to_string(pending->w)
            + "x" + std::to_string(pending->h) + ") → " + answer);
    } else if (stale) {
        log("coherence: capture size for window " + id + " held from before this attach ("
            + std::to_string(stale->w) + "x" + std::to_string(stale->h) + "); not applied");
    }
    capture->armWatchdog();
}

void CoherenceHost::captureStopped(uint32_t windowID)
{
    {
        std::lock_guard guard(lock_);
        if (!streamers_.count(windowID))
            return; // detached already: the detach or the window's vanish has been told
    }
    // A closed window ends its capture before the tracker's next look: ask the window server now,
    // so the one message names the close and not the capture.
    const auto now = tracker_->snapshot();
    const bool listed
        = std::any_of(now.begin(), now.end(), [&](const RemoteWindow& w) { return w.windowID == windowID; });
    bool told = false;
    {
        // Claimed while the capture is still held, so the tracker's vanish sees the claim.
        std::lock_guard guard(lock_);
        if (!streamers_.count(windowID))
            return;
        told = closeTold_.erase(windowID) > 0;
        if (!told && !listed)
            closeTold_.insert(windowID);
    }
    releaseLocally(windowID);
    if (!told) // else the tracker's vanish named the close already
        sendGone(windowID, listed ? GoneReason::stopped : GoneReason::closed);
}

void CoherenceHost::releaseLocally(uint32_t windowID)
{
    std::shared_ptr<WindowCapture> capture;
    {
        std::lock_guard guard(lock_);
        pictures_.erase(windowID);
        lastFrames_.erase(windowID);
        attachAskedAt_.erase(windowID);
        ++letGo_[windowID];
        if (auto it = streamers_.find(windowID); it != streamers_.end()) {
            capture = it->second;
            streamers_.erase(it);
        }
    }
    stopLater(capture);
    restoreShape(windowID);
}

void CoherenceHost::detach(uint32_t windowID)
{
    if (auto line = router_->releaseHeld(windowID))
        log("coherence: window " + std::to_string(windowID) + " detach: " + *line);
    std::shared_ptr<WindowCapture> capture;
    {
        std::lock_guard guard(lock_);
        pictures_.erase(windowID);
        lastFrames_.erase(windowID);
        closeTold_.erase(windowID); // a capture detached here tells nothing more
        if (auto it = streamers_.find(windowID); it != streamers_.end()) {
            capture = it->second;
            streamers_.erase(it);
        }
    }
    if (capture)
        capture->stop();
    restoreShape(windowID);
}

// ---- window changes ----

std::string CoherenceHost::shapeLine(const RemoteWindow& w)
{
    return "class " + std::string(wireName(w.windowClass)) + " parent "
        + (w.ownerWindowID ? std::to_string(*w.ownerWindowID) : std::string("none")) + " level "
        + std::to_string(w.level) + " size " + wholeSize(w.frame.w, w.frame.h);
}

void CoherenceHost::handleChange(const WindowChange& change)
{
    const std::weak_ptr<CoherenceHost> weak = weak_from_this();
    for (const auto& w : change.appeared) {
        CoherenceMessage m(CoherenceVerb::windowNew);
        m.window = w;
        send(m);
        if (w.windowClass == WindowClass::normal)
            continue;
        const std::string line = shapeLine(w);
        bool follow = false;
        {
            std::lock_guard guard(lock_);
            lastShape_[w.windowID] = line;
            for (const auto& [id, capture] : streamers_) {
                const auto attached = tracker_->knownWindow(id);
                if (attached && w.pid > 0 && attached->pid == w.pid)
                    follow = true;
            }
        }
        log("coherence: window " + std::to_string(w.windowID) + " appeared " + line);
        if (follow) {
            attachQueue_->async([weak, id = w.windowID] {
                auto self = weak.lock();
                if (!self)
                    return;
                try {
                    self->attach(id);
                } catch (const std::exception&) {
                    // The attach reported itself.
                }
            });
        }
    }
    for (const auto& w : change.changed) {
        CoherenceMessage m(CoherenceVerb::windowMeta);
        m.window = w;
        send(m);
        const std::string line = shapeLine(w);
        bool report = false;
        {
            std::lock_guard guard(lock_);
            auto it = lastShape_.find(w.windowID);
            if (w.windowClass == WindowClass::normal && it == lastShape_.end())
                continue;
            report = it == lastShape_.end() || it->second != line;
            lastShape_[w.windowID] = line;
        }
        if (report)
            log("coherence: window " + std::to_string(w.windowID) + " now " + line);
    }
    for (uint32_t id : change.vanished) {
        {
            std::lock_guard guard(lock_);
            lastShape_.erase(id);
        }
        // One "closed" per window: its capture's end may have told it already, or may yet try.
        // Claimed before the detach is queued: the detach drops claims, and one that ran first
        // would let the capture's end and this vanish both tell it.
        bool told = false;
        {
            std::lock_guard guard(lock_);
            told = closeTold_.erase(id) > 0;
            if (!told && streamers_.count(id))
                closeTold_.insert(id);
        }
        attachQueue_->async([self = shared_from_this(), id] { self->detach(id); });
        if (!told)
            sendGone(id, GoneReason::closed);
    }
    if (!change.zOrder.empty()) {
        CoherenceMessage m(CoherenceVerb::restack);
        m.zOrder = change.zOrder;
        send(m);
    }
}

// ---- reshape ----

ReshapeResult CoherenceHost::reshape(
    uint32_t windowID, const DeviceProfile& asked, bool useVirtualDisplay, FitPolicy fit)
{
    // Sizes and scales from a viewer are held to what any device could be.
    DeviceProfile device = asked;
    const bool finite
        = std::isfinite(device.logical.w) && std::isfinite(device.logical.h) && std::isfinite(device.scale);
    if (!finite) {
        return ReshapeResult::make(windowID, { 0, 0 }, { 0, 0 },
            "refused: the device's size or scale is not a finite number", fit, WireSize { 0, 0 }, 1.0);
    }
    device.logical = { clampPoints(device.logical.w), clampPoints(device.logical.h) };
    device.scale = std::clamp(device.scale, 1.0, 4.0);
    // One window's reshapes run one after another: the worker is serial.
    return reshapeNow(windowID, device, useVirtualDisplay, fit);
}

uint64_t CoherenceHost::letGoGeneration(uint32_t windowID) const
{
    const auto it = letGo_.find(windowID);
    return releases_ + (it == letGo_.end() ? 0 : it->second);
}

ReshapeResult CoherenceHost::reshapeAsked(uint32_t windowID, const DeviceProfile& device,
    bool useVirtualDisplay, FitPolicy fit, uint64_t askedAt, uint64_t generationAtAsk)
{
    // Letting the window go (its detach, its capture's end, the viewers leaving) ends what was
    // asked before: a reshape still waiting is not done, and one under way puts the window back
    // when it is over.
    std::optional<WireRect> original;
    {
        std::lock_guard guard(lock_);
        if (letGoGeneration(windowID) != generationAtAsk)
            return ReshapeResult::make(windowID, device.logical, { 0, 0 },
                "not reshaped: the window was let go before its turn", fit, device.logical, 1.0);
        reshapeAskedAt_[windowID] = askedAt;
        if (auto it = originalFrames_.find(windowID); it != originalFrames_.end())
            original = it->second;
    }
    if (!original && platform_.server)
        if (const auto w = platform_.server->window(windowID))
            original = WireRect { w->frame.x, w->frame.y, w->frame.width, w->frame.height };
    auto result = reshape(windowID, device, useVirtualDisplay, fit);
    bool released = false;
    {
        std::lock_guard guard(lock_);
        reshapeAskedAt_.erase(windowID);
        released = letGoGeneration(windowID) != generationAtAsk;
        if (released && original)
            originalFrames_.insert_or_assign(windowID, *original);
    }
    if (released) {
        log("coherence: window " + std::to_string(windowID) + " let go while it was reshaped; put back");
        restoreShape(windowID);
    }
    return result;
}

ReshapeResult CoherenceHost::reshapeNow(
    uint32_t windowID, const DeviceProfile& device, bool useVirtualDisplay, FitPolicy fit)
{
    std::optional<LastReshape> last;
    {
        std::lock_guard guard(lock_);
        if (auto it = lastReshape_.find(windowID); it != lastReshape_.end())
            last = it->second;
    }
    if (last && last->device == device && last->result.achieved.w > 0 && last->result.achieved.h > 0) {
        if (auto now = platform_.server ? platform_.server->window(windowID) : std::nullopt) {
            const auto& f = now->frame;
            if (std::abs(f.width - last->frame.w) < 1 && std::abs(f.height - last->frame.h) < 1
                && std::abs(f.x - last->frame.x) < 1 && std::abs(f.y - last->frame.y) < 1) {
                log("coherence: reshape window " + std::to_string(windowID) + " unchanged ("
                    + wholeSize(last->result.achieved.w, last->result.achieved.h)
                    + " already applied), not re-adopted");
                return last->result;
            }
        }
    }
    auto result = reshapeOnce(windowID, device, useVirtualDisplay, fit);
    if ((!(result.achieved.w > 0) || !(result.achieved.h > 0))
        && result.note.rfind("no window the window manager manages", 0) == 0) {
        sleepFor(std::chrono::milliseconds(200));
        result = reshapeOnce(windowID, device, useVirtualDisplay, fit);
        log("coherence: reshape window " + std::to_string(windowID) + " retried after a transient miss: "
            + wholeSize(result.achieved.w, result.achieved.h) + " (" + result.note + ")");
    }
    const auto now = platform_.server ? platform_.server->window(windowID) : std::nullopt;
    std::lock_guard guard(lock_);
    if (result.achieved.w > 0 && result.achieved.h > 0 && now)
        lastReshape_[windowID]
            = { device, { now->frame.x, now->frame.y, now->frame.width, now->frame.height }, result };
    else
        lastReshape_.erase(windowID);
    return result;
}

ReshapeResult CoherenceHost::reshapeOnce(
    uint32_t windowID, const DeviceProfile& device, bool useVirtualDisplay, FitPolicy fit)
{
    bool saved = false;
    {
        std::lock_guard guard(lock_);
        saved = originalFrames_.contains(windowID);
    }
    if (!saved && platform_.server) {
        if (auto w = platform_.server->window(windowID)) {
            std::lock_guard guard(lock_);
            originalFrames_.try_emplace(
                windowID, WireRect { w->frame.x, w->frame.y, w->frame.width, w->frame.height });
        }
    }
    if (useVirtualDisplay && platform_.virtualDisplaysAvailable && platform_.server) {
        std::shared_ptr<VirtualDisplay> held;
        {
            std::lock_guard guard(lock_);
            if (auto it = displays_.find(windowID); it != displays_.end())
                held = it->second;
        }
        if (held && (held->profile() == device || held->reconfigure(device))) {
            auto result = held->adopt(*platform_.server, windowID, fit, platform_.sleep);
            sizeCapture(windowID, result, device.scale);
            return result;
        }
        std::string note;
        auto display = platform_.makeVirtualDisplay ? platform_.makeVirtualDisplay(device, note) : nullptr;
        if (display) {
            std::shared_ptr<VirtualDisplay> replaced;
            {
                std::lock_guard guard(lock_);
                replaced = displays_[windowID];
                displays_[windowID] = display;
            }
            sleepFor(std::chrono::milliseconds(600));
            auto result = display->adopt(*platform_.server, windowID, fit, platform_.sleep);
            sizeCapture(windowID, result, device.scale);
            replaced.reset(); // only now: the window has left it
            return result;
        }
        log("coherence: window " + std::to_string(windowID) + " NO VIRTUAL DISPLAY — " + note
            + "; reshaping on the real display instead");
    }
    if (!platform_.server)
        return ReshapeResult::make(
            windowID, device.logical, { 0, 0 }, "no window server on this host", fit, device.logical, 1.0);
    // The window's own screen bounds the reshape as a teleport display bounds it: no taller than
    // the screen less 40 points, and moved back within the screen when the new size reaches past it.
    std::optional<platform::CaptureRect> screen;
    if (platform_.screens)
        if (const auto w = platform_.server->window(windowID))
            screen = WindowReshaper::screenOf(w->frame, platform_.screens());
    const std::optional<double> limit = screen ? std::optional<double>(screen->height - 40) : std::nullopt;
    auto result = WindowReshaper::reshape(*platform_.server, windowID, device, true, fit, limit,
        std::chrono::milliseconds(220), platform_.sleep);
    if (screen)
        if (const auto w = platform_.server->window(windowID)) {
            const auto kept = WindowReshaper::keptOn(w->frame, *screen);
            if (kept != w->frame) {
                platform_.server->moveResize(windowID, kept);
                log("coherence: window " + std::to_string(windowID)
                    + " moved back within its screen after the reshape");
            }
        }
    sizeCapture(windowID, result, device.scale);
    return result;
}

void CoherenceHost::sizeCapture(uint32_t windowID, const ReshapeResult& result, double scale)
{
    const int64_t w = roundAway(result.achieved.w * scale);
    const int64_t h = roundAway(result.achieved.h * scale);
    if (w <= 0 || h <= 0)
        return;
    const int pw = int(std::min<int64_t>(w, 16384)), ph = int(std::min<int64_t>(h, 16384));
    std::shared_ptr<WindowCapture> capture;
    {
        std::lock_guard guard(lock_);
        if (auto it = streamers_.find(windowID); it != streamers_.end()) {
            capture = it->second;
        } else {
            const auto job = reshapeAskedAt_.find(windowID);
            pendingCaptureSize_[windowID]
                = { pw, ph, job != reshapeAskedAt_.end() ? job->second : ++requestOrder_ };
        }
    }
    const std::string id = std::to_string(windowID);
    if (capture)
        log("coherence: capture size for window " + id + " → " + capture->updateSize(pw, ph, 60));
    else
        log("coherence: capture size for window " + id + " held (" + std::to_string(pw) + "x"
            + std::to_string(ph) + ") until its streamer starts");
}

void CoherenceHost::restoreShape(uint32_t windowID)
{
    std::optional<WireRect> original;
    {
        std::lock_guard guard(lock_);
        lastReshape_.erase(windowID);
        pendingCaptureSize_.erase(windowID);
        if (auto it = originalFrames_.find(windowID); it != originalFrames_.end()) {
            original = it->second;
            originalFrames_.erase(it);
        }
    }
    if (original && platform_.server && platform_.server->window(windowID))
        platform_.server->moveResize(windowID, { original->x, original->y, original->w, original->h });
    std::shared_ptr<VirtualDisplay> display;
    {
        std::lock_guard guard(lock_);
        if (auto it = displays_.find(windowID); it != displays_.end()) {
            display = it->second;
            displays_.erase(it);
        }
    }
}

} // namespace kovra::coherence
