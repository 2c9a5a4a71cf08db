#include "engine/control/capture_target.h"

#include "engine/control/app_windows.h"
#include "engine/control/focus_follow.h"
#include "parlane/support/task_helpers.h"

#include <QString>

#include <algorithm>
#include <cstdio>

namespace kovra {

nlohmann::json CaptureTargetNotice::message(const std::string& mode, const std::string& bundle,
    const std::optional<platform::CaptureRect>& rect, const std::optional<std::string>& shape)
{
    nlohmann::json m { { "t", "captureTarget" }, { "mode", mode }, { "bundle", bundle },
        { "ok", rect.has_value() } };
    if (shape)
        m["shape"] = *shape;
    if (rect) {
        m["x"] = rect->x;
        m["y"] = rect->y;
        m["w"] = rect->width;
        m["h"] = rect->height;
    }
    return m;
}

QCoro::Task<void> CaptureTargetNotice::send(ResponderLink link, std::string mode, std::string bundle,
    std::optional<platform::CaptureRect> rect, std::optional<std::string> shape)
{
    const auto notice = message(mode, bundle, rect, shape);
    co_await link.send(notice);
}

// --- the region of an application's windows ---

namespace {

bool ownedOrdinaryWindow(const platform::WindowInfo& w, const std::set<int32_t>& processIds)
{
    return w.isOnScreen && w.windowLayer == 0 && w.owningApplication
        && processIds.contains(w.owningApplication->processId);
}

// Small windows (tool tips, pop-ups) neither widen the region nor place the application.
bool regionWindow(const platform::WindowInfo& w, const std::set<int32_t>& processIds)
{
    return ownedOrdinaryWindow(w, processIds) && w.frame.width > 40 && w.frame.height > 40;
}

} // namespace

std::optional<platform::CaptureRect> CaptureAppRegion::onDisplay(
    const platform::CaptureRect& rect, const platform::CaptureRect& displayFrame)
{
    if (!(displayFrame.width > 0) || !(displayFrame.height > 0))
        return std::nullopt;
    const double left = std::max(rect.x, displayFrame.x);
    const double top = std::max(rect.y, displayFrame.y);
    const double right = std::min(rect.x + rect.width, displayFrame.x + displayFrame.width);
    const double bottom = std::min(rect.y + rect.height, displayFrame.y + displayFrame.height);
    if (!(right - left > 4) || !(bottom - top > 4))
        return std::nullopt;
    return platform::CaptureRect { (left - displayFrame.x) / displayFrame.width,
        (top - displayFrame.y) / displayFrame.height, (right - left) / displayFrame.width,
        (bottom - top) / displayFrame.height };
}

std::optional<platform::CaptureRect> CaptureAppRegion::windowUnion(
    const std::vector<platform::WindowInfo>& windows, const std::set<int32_t>& processIds,
    const platform::CaptureRect& displayFrame)
{
    if (displayFrame.width <= 0 || displayFrame.height <= 0)
        return std::nullopt;
    const double dRight = displayFrame.x + displayFrame.width;
    const double dBottom = displayFrame.y + displayFrame.height;
    std::optional<platform::CaptureRect> united; // desktop coordinates, clipped
    for (const auto& w : windows) {
        if (!regionWindow(w, processIds))
            continue;
        const double left = std::max(w.frame.x, displayFrame.x);
        const double top = std::max(w.frame.y, displayFrame.y);
        const double right = std::min(w.frame.x + w.frame.width, dRight);
        const double bottom = std::min(w.frame.y + w.frame.height, dBottom);
        if (right <= left || bottom <= top)
            continue; // on another display
        if (!united) {
            united = platform::CaptureRect { left, top, right - left, bottom - top };
            continue;
        }
        const double uRight = std::max(united->x + united->width, right);
        const double uBottom = std::max(united->y + united->height, bottom);
        united->x = std::min(united->x, left);
        united->y = std::min(united->y, top);
        united->width = uRight - united->x;
        united->height = uBottom - united->y;
    }
    if (!united)
        return std::nullopt;
    return onDisplay(*united, displayFrame);
}

std::optional<uint32_t> CaptureAppRegion::displayOf(const std::vector<platform::WindowInfo>& windows,
    const std::set<int32_t>& processIds, const std::vector<platform::DisplayInfo>& displays)
{
    const auto front = std::find_if(windows.begin(), windows.end(),
        [&](const platform::WindowInfo& w) { return regionWindow(w, processIds); });
    if (front == windows.end())
        return std::nullopt;
    const double cx = front->frame.x + front->frame.width / 2;
    const double cy = front->frame.y + front->frame.height / 2;
    for (const auto& d : displays) {
        const auto& f = d.frame;
        if (cx >= f.x && cx < f.x + f.width && cy >= f.y && cy < f.y + f.height)
            return d.displayId;
    }
    return std::nullopt;
}

std::optional<std::string> CaptureAppRegion::captureName(
    const std::vector<platform::WindowInfo>& windows, const std::set<int32_t>& processIds)
{
    for (const auto& w : windows) {
        if (ownedOrdinaryWindow(w, processIds) && !w.owningApplication->bundleIdentifier.empty())
            return w.owningApplication->bundleIdentifier;
    }
    return std::nullopt;
}

// --- the single-application capture ---

namespace {

bool sameBundle(const std::string& a, const std::string& b)
{
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

std::string aspectText(double aspect)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", aspect);
    return text;
}

} // namespace

std::shared_ptr<CaptureAppTarget> CaptureAppTarget::create(Hooks hooks)
{
    auto target = std::shared_ptr<CaptureAppTarget>(new CaptureAppTarget(std::move(hooks)));
    std::weak_ptr<CaptureAppTarget> weak = target;
    FocusFollow::Hooks f;
    f.focusedBundle = [weak]() -> std::optional<std::string> {
        auto self = weak.lock();
        return self ? self->focusedBundle() : std::nullopt;
    };
    f.isRunning = [weak](const std::string& bundle) {
        auto self = weak.lock();
        return self && !self->processesOf(bundle).empty();
    };
    f.reassertTakeover = [weak] {
        auto self = weak.lock();
        const auto bundle = self ? self->focusedBundle() : std::nullopt;
        if (bundle)
            MacTakeover::shared().reassert(*bundle, self->processesOf(*bundle));
    };
    // A phone-shaped window of the followed application is followed by its own frame.
    f.phoneShapeRegion = [weak]() -> std::optional<platform::CaptureRect> {
        auto self = weak.lock();
        const auto shaped = PhoneShape::shared().current();
        if (!self || !shaped || !self->hooks_.workspace)
            return std::nullopt;
        const auto bundle = self->focusedBundle();
        const auto frame = self->displayFrame();
        if (!bundle || !sameBundle(*bundle, shaped->bundle) || !frame)
            return std::nullopt;
        for (const auto& w : self->hooks_.workspace->onScreenWindows()) {
            if (w.windowId == shaped->window)
                return CaptureAppRegion::onDisplay(w.frame, *frame);
        }
        return std::nullopt;
    };
    f.windowUnion = [weak]() -> QCoro::Task<std::optional<platform::CaptureRect>> {
        auto self = weak.lock();
        if (!self)
            co_return std::nullopt;
        const auto bundle = self->focusedBundle();
        const auto frame = self->displayFrame();
        if (!bundle || !frame || !self->hooks_.workspace)
            co_return std::nullopt;
        co_return CaptureAppRegion::windowUnion(
            self->hooks_.workspace->onScreenWindows(), self->processesOf(*bundle), *frame);
    };
    f.backToWholeDisplay = [weak]() -> QCoro::Task<void> {
        auto self = weak.lock();
        if (!self)
            co_return;
        self->request({});
        co_await self->settled();
    };
    f.sendCaptureTarget = [weak](std::string bundle, platform::CaptureRect region) -> QCoro::Task<void> {
        auto self = weak.lock();
        if (!self)
            co_return;
        co_await CaptureTargetNotice::send(self->hooks_.link, "app", std::move(bundle), region, std::nullopt);
    };
    f.log = [weak](const std::string& line) {
        if (auto self = weak.lock())
            self->hooks_.link.plog(line);
    };
    target->follow_ = FocusFollow::create(std::move(f), target->hooks_.followIntervalMs);
    return target;
}

CaptureAppTarget::CaptureAppTarget(Hooks hooks)
    : hooks_(std::move(hooks))
{
}

CaptureAppTarget::~CaptureAppTarget() = default;

void CaptureAppTarget::request(Request request)
{
    {
        std::lock_guard guard(lock_);
        if (retired_)
            return;
        pending_ = std::move(request);
        if (draining_)
            return;
        draining_ = true;
    }
    auto self = shared_from_this();
    parlane::detachedDiscarding([self](parlane::CancelToken) { return self->drain(); });
}

QCoro::Task<void> CaptureAppTarget::settled()
{
    for (int i = 0; i < 6000; ++i) {
        {
            std::lock_guard guard(lock_);
            if (!draining_ && !pending_)
                co_return;
        }
        co_await parlane::taskSleep(0.005);
    }
}

std::optional<std::string> CaptureAppTarget::focusedBundle() const
{
    std::lock_guard guard(lock_);
    return focusedBundle_;
}

bool CaptureAppTarget::following() const
{
    return follow_ && follow_->running();
}

void CaptureAppTarget::retire()
{
    {
        std::lock_guard guard(lock_);
        retired_ = true;
        pending_.reset();
        focusedBundle_.reset();
    }
    stopFollow();
}

QCoro::Task<void> CaptureAppTarget::drain()
{
    auto self = shared_from_this();
    for (;;) {
        Request next;
        {
            std::lock_guard guard(lock_);
            if (!pending_ || retired_) {
                pending_.reset();
                draining_ = false;
                co_return;
            }
            next = std::move(*pending_);
            pending_.reset();
        }
        co_await apply(std::move(next));
    }
}

QCoro::Task<void> CaptureAppTarget::apply(Request request)
{
    if (!request.bundle || request.bundle->empty())
        co_await wholeDisplay();
    else
        co_await oneApp(*request.bundle, request.takeover, request.phoneAspect);
}

std::set<int32_t> CaptureAppTarget::processesOf(const std::string& bundle) const
{
    std::set<int32_t> ids;
    if (!hooks_.workspace)
        return ids;
    for (const auto& app : hooks_.workspace->runningApplications()) {
        if (app.bundleId && sameBundle(*app.bundleId, bundle) && app.processId > 0)
            ids.insert(app.processId);
    }
    return ids;
}

std::optional<platform::CaptureRect> CaptureAppTarget::displayFrame() const
{
    if (!hooks_.workspace)
        return std::nullopt;
    const auto displays = hooks_.workspace->activeDisplays();
    const uint32_t captured = hooks_.capturedDisplayID ? hooks_.capturedDisplayID() : 0;
    for (const auto& d : displays) {
        if (d.displayId == captured)
            return d.frame;
    }
    if (displays.size() == 1)
        return displays.front().frame;
    return std::nullopt;
}

QCoro::Task<void> CaptureAppTarget::pause(double seconds) const
{
    if (hooks_.sleep)
        co_await hooks_.sleep(seconds);
    else
        co_await parlane::taskSleep(seconds);
}

void CaptureAppTarget::startFollow(const platform::CaptureRect& announced)
{
    if (follow_)
        follow_->start(announced);
}

void CaptureAppTarget::stopFollow()
{
    if (follow_)
        follow_->stop();
}

QCoro::Task<void> CaptureAppTarget::wholeDisplay()
{
    auto self = shared_from_this();
    {
        std::lock_guard guard(lock_);
        focusedBundle_.reset();
    }
    stopFollow();
    MacTakeover::shared().restore();
    PhoneShape::shared().restore();
    if (hooks_.setCaptureFilter) {
        try {
            co_await hooks_.setCaptureFilter(std::nullopt);
        } catch (const std::exception& e) {
            hooks_.link.plog(std::string("capture: whole display restart error ") + e.what());
        }
    }
    if (hooks_.clearFocusOverride)
        hooks_.clearFocusOverride();
    if (hooks_.sendDisplays)
        co_await hooks_.sendDisplays("update");
    co_await CaptureTargetNotice::send(hooks_.link, "display", "", std::nullopt, std::nullopt);
    hooks_.link.plog("capture: back to whole display");
}

QCoro::Task<void> CaptureAppTarget::oneApp(
    std::string bundle, bool takeover, std::optional<double> phoneAspect)
{
    auto self = shared_from_this();
    const auto& link = hooks_.link;
    // 1. Launch it when nothing runs under that id: only catalogue entries, through the workspace's
    //    parsed Exec vector (never a shell).
    bool justLaunched = false;
    if (processesOf(bundle).empty()) {
        std::optional<platform::DesktopEntry> entry;
        for (const auto& e : hooks_.catalogue ? hooks_.catalogue() : std::vector<platform::DesktopEntry> {}) {
            if (sameBundle(e.desktopId, bundle)) {
                entry = e;
                break;
            }
        }
        if (!entry) {
            link.plog("capture: launch REFUSED for '" + bundle
                + "' (not running and not in this host's app catalog)");
        } else if (const auto error = hooks_.workspace ? hooks_.workspace->open(entry->file)
                                                       : std::optional<std::string>("no workspace")) {
            link.plog("capture: launch " + entry->name + " failed — " + *error);
        } else {
            link.plog("capture: launching " + entry->name + " (not running)");
            co_await pause(0.9);
            justLaunched = true;
        }
    }
    // 2. The phone shape: the front window resized to the aspect (tried again while a launched
    //    app has no window yet).
    std::optional<PhoneShape::Outcome> outcome;
    if (!phoneAspect) {
        PhoneShape::shared().restore();
    } else {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (attempt > 0)
                co_await pause(0.8);
            const auto frame = displayFrame();
            if (frame) {
                outcome = PhoneShape::shared().engage(
                    hooks_.workspace, bundle, processesOf(bundle), *phoneAspect, *frame);
            } else {
                outcome = PhoneShape::Outcome { PhoneShape::Outcome::Kind::failed, {},
                    "the captured display is unknown" };
            }
            if (!justLaunched || outcome->kind != PhoneShape::Outcome::Kind::noWindow)
                break;
        }
        link.plog("capture: phone shape → " + outcome->name() + " (aspect " + aspectText(*phoneAspect) + ")");
        if (outcome->kind == PhoneShape::Outcome::Kind::shaped)
            co_await pause(0.25);
    }
    const bool shaped = outcome && outcome->kind == PhoneShape::Outcome::Kind::shaped;
    std::optional<std::string> shape;
    if (outcome)
        shape = outcome->name();
    // 3-4. Point the capture at its windows, retrying a little while a launched one appears.
    std::optional<std::string> name;
    std::optional<platform::CaptureRect> rect;
    auto look = [&] {
        if (!hooks_.workspace)
            return;
        const auto windows = hooks_.workspace->onScreenWindows();
        const auto ids = processesOf(bundle);
        const auto frame = displayFrame();
        name = CaptureAppRegion::captureName(windows, ids);
        rect = frame ? CaptureAppRegion::windowUnion(windows, ids, *frame) : std::nullopt;
    };
    look();
    if (!rect && justLaunched) {
        int retries = 0;
        while (!rect && retries < 4) {
            co_await pause(0.8);
            ++retries;
            look();
        }
        link.plog("capture: launch retry x" + std::to_string(retries) + " → "
            + (rect ? "window found" : "still no window"));
    }
    if (!rect && shaped) {
        int retries = 0;
        while (!rect && retries < 4) {
            co_await pause(0.6);
            ++retries;
            look();
        }
        link.plog("capture: shaped window not on the current Space at first read; settle retry x"
            + std::to_string(retries) + " → "
            + (rect ? "window found" : "still no window (Space did not switch)"));
    }
    // The application shows only on another display: the capture moves there.
    if (!rect && hooks_.workspace && hooks_.switchDisplay) {
        const auto there = CaptureAppRegion::displayOf(
            hooks_.workspace->onScreenWindows(), processesOf(bundle), hooks_.workspace->activeDisplays());
        const uint32_t captured = hooks_.capturedDisplayID ? hooks_.capturedDisplayID() : 0;
        if (there && *there != captured) {
            try {
                co_await hooks_.switchDisplay(*there);
                link.plog("capture: " + bundle + " shows on display " + std::to_string(*there)
                    + " — capture moved there");
            } catch (const std::exception& e) {
                link.plog("capture: switch to display " + std::to_string(*there) + " failed — " + e.what());
            }
            look();
        }
    }
    // 5. Apply: with no window the capture shows the whole display.
    if (hooks_.setCaptureFilter) {
        try {
            std::optional<std::string> filter;
            if (rect)
                filter = name;
            co_await hooks_.setCaptureFilter(std::move(filter));
        } catch (const std::exception& e) {
            link.plog(std::string("capture: single-app restart error ") + e.what());
        }
    }
    if (rect) {
        {
            std::lock_guard guard(lock_);
            focusedBundle_ = bundle;
        }
        // The shaped window's own frame, as fractions of the captured display (the window union
        // stays when that frame is not on it).
        if (shaped) {
            if (const auto frame = displayFrame()) {
                if (const auto own = CaptureAppRegion::onDisplay(outcome->frame, *frame))
                    rect = own;
            }
        }
        if (takeover) {
            MacTakeover::shared().engage(hooks_.workspace, bundle, processesOf(bundle),
                hooks_.windowSystem ? hooks_.windowSystem() : nullptr);
        } else {
            MacTakeover::shared().restore();
        }
        startFollow(*rect);
    } else {
        {
            std::lock_guard guard(lock_);
            focusedBundle_.reset();
        }
        PhoneShape::shared().restore();
        MacTakeover::shared().restore();
        stopFollow();
    }
    // 6-8.
    if (hooks_.clearFocusOverride)
        hooks_.clearFocusOverride();
    if (hooks_.sendDisplays)
        co_await hooks_.sendDisplays("update");
    co_await CaptureTargetNotice::send(link, "app", bundle, rect, shape);
}

} // namespace kovra
