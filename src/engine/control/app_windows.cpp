#include "engine/control/app_windows.h"

#include <algorithm>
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
    const platform::CaptureRect& window, double aspect, const platform::CaptureRect& display)
{
    if (!(aspect > 0) || !std::isfinite(aspect) || display.isEmpty() || window.isEmpty())
        return std::nullopt;
    double height = std::min(window.height, display.height);
    double width = std::round(height * aspect);
    if (width > display.width) {
        width = display.width;
        height = std::round(width / aspect);
    }
    width = std::max(1.0, width);
    height = std::max(1.0, height);
    const double centreX = window.x + window.width / 2;
    const double x = std::clamp(std::round(centreX - width / 2), display.x, display.x + display.width - width);
    const double y = std::clamp(window.y, display.y, display.y + display.height - height);
    return platform::CaptureRect { x, y, width, height };
}

PhoneShape::Outcome PhoneShape::engage(std::shared_ptr<platform::Workspace> workspace, const std::string& bundle,
    const std::set<int32_t>& processIds, double aspect, const platform::CaptureRect& display)
{
    restore();
    Outcome outcome;
    if (!workspace) {
        outcome.kind = Outcome::Kind::noAccessibility;
        return outcome;
    }
    std::optional<platform::WindowInfo> front; // windows come front-most first
    for (const auto& w : workspace->onScreenWindows()) {
        if (w.windowLayer == 0 && w.owningApplication && processIds.contains(w.owningApplication->processId)) {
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
    const auto frame = shapedFrame(front->frame, aspect, display);
    if (!frame) {
        outcome.kind = Outcome::Kind::failed;
        outcome.reason = "no frame of that aspect fits the display";
        return outcome;
    }
    if (!workspace->moveResizeWindow(front->windowId, *frame)) {
        outcome.kind = Outcome::Kind::failed;
        outcome.reason = "the window went away";
        return outcome;
    }
    {
        std::lock_guard guard(lock_);
        current_ = Shaped { bundle, front->windowId, front->frame, *frame };
        workspace_ = std::move(workspace);
    }
    outcome.kind = Outcome::Kind::shaped;
    outcome.frame = *frame;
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

int MacTakeover::engage(std::shared_ptr<platform::Workspace> workspace, const std::set<int32_t>& processIds)
{
    restore();
    if (!workspace)
        return 0;
    const int32_t self = static_cast<int32_t>(::getpid());
    std::vector<uint32_t> hidden;
    for (const auto& w : workspace->onScreenWindows()) {
        if (w.windowLayer != 0)
            continue; // docks, panels, menus and the like stay
        const int32_t owner = w.owningApplication ? w.owningApplication->processId : 0;
        if (owner == self || processIds.contains(owner))
            continue;
        if (workspace->hideWindow(w.windowId))
            hidden.push_back(w.windowId);
    }
    std::lock_guard guard(lock_);
    workspace_ = std::move(workspace);
    hidden_ = std::move(hidden);
    engaged_ = true;
    return static_cast<int>(hidden_.size());
}

void MacTakeover::restore()
{
    std::shared_ptr<platform::Workspace> workspace;
    std::vector<uint32_t> hidden;
    {
        std::lock_guard guard(lock_);
        if (!engaged_)
            return;
        engaged_ = false;
        workspace.swap(workspace_);
        hidden.swap(hidden_);
    }
    // Shown back in the reverse order, so the one that was in front ends in front.
    for (auto it = hidden.rbegin(); it != hidden.rend(); ++it)
        workspace->showWindow(*it);
}

bool MacTakeover::engaged() const
{
    std::lock_guard guard(lock_);
    return engaged_;
}

} // namespace kovra
