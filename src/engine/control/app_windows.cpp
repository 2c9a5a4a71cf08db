#include "engine/control/app_windows.h"

#include "engine/log/engine_log.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unistd.h>

namespace kovra {

std::string PhoneShape::Outcome::name() const
{
    switch (kind) {
    case Kind::shaped:
        return "phone";
    case Kind::failed:
        return "failed";
    case Kind::skippedFullscreen:
        return "skipped-fullscreen";
    case Kind::noWindow:
        return "no-window";
    case Kind::noAccessibility:
        break;
    }
    return "no-accessibility";
}

PhoneShape& PhoneShape::shared()
{
    static PhoneShape shape;
    return shape;
}

std::optional<platform::CaptureRect> PhoneShape::shapedFrame(
    const platform::CaptureRect& window, double aspect, const platform::CaptureRect& visible)
{
    if (!inBand(aspect) || visible.isEmpty())
        return std::nullopt;
    // As tall as the visible area, the phone's width from it (or as wide as the area when that is
    // too wide), about the window's old centre, at the top of the visible area.
    double height = visible.height;
    double width = std::round(height * aspect);
    if (width > visible.width) {
        width = visible.width;
        height = std::round(width / aspect);
    }
    const double centreX = window.x + window.width / 2;
    double x = std::round(centreX - width / 2);
    x = std::max(x, visible.x);
    x = std::min(x, visible.x + visible.width - width); // the right edge wins when too wide
    return platform::CaptureRect { x, visible.y, width, height };
}

bool PhoneShape::inBand(double aspect)
{
    return std::isfinite(aspect) && aspect >= 0.3 && aspect <= 2.5;
}

std::string PhoneShape::aspectText(double aspect)
{
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, aspect);
    std::string out = error == std::errc() ? std::string(text, end) : std::to_string(aspect);
    if (std::isfinite(aspect) && out.find_first_of(".e") == std::string::npos)
        out += ".0";
    return out;
}

PhoneShape::Outcome PhoneShape::engage(std::shared_ptr<platform::Workspace> workspace,
    const std::string& bundle, const std::set<int32_t>& processIds, double aspect,
    const platform::CaptureRect& display)
{
    Outcome outcome;
    if (!inBand(aspect)) {
        outcome.kind = Outcome::Kind::failed;
        outcome.reason = "aspect out of band " + aspectText(aspect);
        return outcome;
    }
    if (!workspace) {
        outcome.kind = Outcome::Kind::noAccessibility;
        return outcome;
    }
    const auto earlier = current();
    if (earlier && earlier->bundle != bundle)
        restore(); // the other application's window goes back first
    // The application's front window of a real size (windows come front-most first); toolbars
    // and palettes of 40 points or less are passed over.
    std::optional<platform::WindowInfo> front;
    for (const auto& w : workspace->onScreenWindows()) {
        if (w.windowLayer == 0 && w.owningApplication && processIds.contains(w.owningApplication->processId)
            && w.frame.width > 40 && w.frame.height > 40) {
            front = w;
            break;
        }
    }
    if (!front)
        return outcome; // noWindow
    if (workspace->windowFullScreen(front->windowId)) {
        outcome.kind = Outcome::Kind::skippedFullscreen;
        return outcome;
    }
    // The visible part of the captured display: without the panels the window manager keeps.
    platform::CaptureRect visible = display;
    if (const auto area = workspace->workArea()) {
        const double left = std::max(display.x, area->x), top = std::max(display.y, area->y);
        const double right = std::min(display.x + display.width, area->x + area->width);
        const double bottom = std::min(display.y + display.height, area->y + area->height);
        if (right > left && bottom > top)
            visible = { left, top, right - left, bottom - top };
    }
    const auto frame = shapedFrame(front->frame, aspect, visible);
    if (!frame)
        return outcome; // noWindow: no screen to shape it on
    workspace->moveResizeWindow(front->windowId, *frame);
    // Read back what the window manager made of it (bounded: it answers within a few frames).
    std::optional<platform::CaptureRect> readBack;
    for (int look = 0; look < 10; ++look) {
        readBack.reset();
        for (const auto& w : workspace->onScreenWindows()) {
            if (w.windowId == front->windowId)
                readBack = w.frame;
        }
        if (!readBack
            || (std::fabs(readBack->x - frame->x) < 1 && std::fabs(readBack->y - frame->y) < 1
                && std::fabs(readBack->width - frame->width) < 1
                && std::fabs(readBack->height - frame->height) < 1))
            break;
        usleep(50'000);
    }
    if (!readBack) {
        outcome.kind = Outcome::Kind::failed;
        outcome.reason = "frame unreadable after set";
        return outcome;
    }
    {
        std::lock_guard guard(lock_);
        const bool again = earlier && earlier->bundle == bundle && current_;
        const auto original = again ? earlier->originalFrame : front->frame;
        const uint32_t originalWindow = again ? earlier->window : front->windowId;
        if (again && originalWindow != front->windowId && workspace_) {
            // Another front window of the same application: the first one's frame is put back.
            workspace_->moveResizeWindow(originalWindow, earlier->originalFrame);
        }
        current_ = Shaped { bundle, front->windowId,
            again && originalWindow == front->windowId ? original : front->frame, *readBack };
        workspace_ = workspace;
    }
    // The shaped window comes to the front, so that the capture shows it whole.
    workspace->activateWindow(front->windowId);
    outcome.kind = Outcome::Kind::shaped;
    outcome.frame = *readBack;
    return outcome;
}

void PhoneShape::restore()
{
    std::optional<Shaped> was;
    std::shared_ptr<platform::Workspace> workspace;
    {
        std::lock_guard guard(lock_);
        was.swap(current_);
        workspace.swap(workspace_);
    }
    if (was && workspace)
        workspace->moveResizeWindow(was->window, was->originalFrame);
}

std::optional<PhoneShape::Shaped> PhoneShape::current() const
{
    std::lock_guard guard(lock_);
    return current_;
}

MacTakeover& MacTakeover::shared()
{
    static MacTakeover takeover;
    return takeover;
}

void MacTakeover::setLog(std::function<void(const std::string&)> log)
{
    std::lock_guard guard(lock_);
    log_ = std::move(log);
}

void MacTakeover::log(const std::string& line) const
{
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard guard(lock_);
        sink = log_;
    }
    if (sink)
        sink(line);
    else
        EngineLog::shared().log(line);
}

std::vector<MacTakeover::Hidden> MacTakeover::hideOthers(
    platform::Workspace& workspace, const std::set<int32_t>& keep)
{
    const int32_t self = static_cast<int32_t>(::getpid());
    std::vector<Hidden> hidden;
    for (const auto& w : workspace.onScreenWindows()) {
        if (w.windowLayer != 0)
            continue; // docks, panels, menus, override-redirect covers and the like stay
        // A window no process owns is nobody's application (and may be this program's own).
        const int32_t owner = w.owningApplication ? w.owningApplication->processId : 0;
        if (owner <= 0 || owner == self || keep.contains(owner))
            continue;
        if (workspace.hideWindow(w.windowId))
            hidden.push_back({ w.windowId, owner });
    }
    return hidden;
}

size_t MacTakeover::applications(const std::vector<Hidden>& windows)
{
    std::set<int32_t> owners;
    for (const auto& w : windows)
        owners.insert(w.owner);
    return owners.size();
}

int MacTakeover::engage(std::shared_ptr<platform::Workspace> workspace, const std::string& target,
    const std::set<int32_t>& processIds, platform::WindowSystem* windows)
{
    bool other = false;
    {
        std::lock_guard guard(lock_);
        other = target_ && *target_ != target;
    }
    if (other)
        restore();
    if (!workspace)
        return 0;
    if (!workspace->windowManaged()) {
        bool first = false;
        {
            std::lock_guard guard(lock_);
            first = target_ != target;
            target_ = target;
            workspace_ = workspace;
        }
        if (first)
            log("takeover: no window manager; nothing hidden");
        return 0;
    }
    auto hidden = hideOthers(*workspace, processIds);
    if (windows) {
        for (const auto& w : workspace->onScreenWindows()) {
            const int32_t owner = w.owningApplication ? w.owningApplication->processId : 0;
            if (w.windowLayer == 0 && processIds.contains(owner)) {
                windows->activate(w.windowId); // the front-most of the target's windows
                break;
            }
        }
    }
    const size_t apps = applications(hidden);
    {
        std::lock_guard guard(lock_);
        target_ = target;
        workspace_ = workspace;
        hidden_.insert(hidden_.end(), hidden.begin(), hidden.end());
    }
    log("takeover: engaged for " + target + " — hiding " + std::to_string(apps) + " app(s)");
    return static_cast<int>(apps);
}

int MacTakeover::reassert(const std::string& target, const std::set<int32_t>& processIds)
{
    std::shared_ptr<platform::Workspace> workspace;
    {
        std::lock_guard guard(lock_);
        if (!target_ || *target_ != target)
            return 0;
        workspace = workspace_;
    }
    if (!workspace || !workspace->windowManaged())
        return 0;
    auto hidden = hideOthers(*workspace, processIds);
    if (hidden.empty())
        return 0;
    const size_t apps = applications(hidden);
    {
        std::lock_guard guard(lock_);
        hidden_.insert(hidden_.end(), hidden.begin(), hidden.end());
    }
    log("takeover: re-hid " + std::to_string(apps) + " app(s)");
    return static_cast<int>(apps);
}

void MacTakeover::restore()
{
    std::shared_ptr<platform::Workspace> workspace;
    std::vector<Hidden> hidden;
    bool wasEngaged = false;
    {
        std::lock_guard guard(lock_);
        wasEngaged = target_.has_value();
        target_.reset();
        workspace.swap(workspace_);
        hidden.swap(hidden_);
    }
    if (!wasEngaged && hidden.empty())
        return;
    // Shown back in the reverse order, so the one that was in front ends in front.
    std::set<int32_t> shown;
    for (auto it = hidden.rbegin(); it != hidden.rend(); ++it) {
        if (workspace && workspace->showWindow(it->window))
            shown.insert(it->owner);
    }
    log("takeover: restored — unhid " + std::to_string(shown.size()) + "/"
        + std::to_string(applications(hidden)) + " app(s)");
}

bool MacTakeover::engaged() const
{
    std::lock_guard guard(lock_);
    return target_.has_value();
}

std::optional<std::string> MacTakeover::target() const
{
    std::lock_guard guard(lock_);
    return target_;
}

} // namespace kovra
