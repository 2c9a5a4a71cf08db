#include "platform/sim/sim_event_poster.h"

#include "platform/mac_key_codes.h"

namespace kovra::platform {

SimEventPoster::SimEventPoster()
{
    displays_[1] = { 0, 0, 1920, 1080 };
}

bool SimEventPoster::post(const InputEvent& event, int64_t marker)
{
    std::lock_guard lock(mutex_);
    const bool isKey = event.type == InputEventType::keyDown || event.type == InputEventType::keyUp;
    if (isKey && event.characters.empty() && !macKeyRow(event.keyCode)) {
        return false;
    }
    if (!isKey && event.type != InputEventType::scrollWheel && event.type != InputEventType::flagsChanged) {
        pointer_ = event.location;
    }
    posted_.push_back({ event, marker });
    return true;
}

bool SimEventPoster::trusted()
{
    std::lock_guard lock(mutex_);
    return trusted_;
}

std::optional<DesktopPoint> SimEventPoster::pointerLocation()
{
    std::lock_guard lock(mutex_);
    return pointer_;
}

uint32_t SimEventPoster::mainDisplay()
{
    std::lock_guard lock(mutex_);
    return main_;
}

std::optional<DesktopRect> SimEventPoster::displayBounds(uint32_t display)
{
    std::lock_guard lock(mutex_);
    const auto it = displays_.find(display);
    if (it == displays_.end()) {
        return std::nullopt;
    }
    return it->second;
}

uint64_t SimEventPoster::heldFlags()
{
    std::lock_guard lock(mutex_);
    return heldFlags_;
}

std::optional<Keystroke> SimEventPoster::keystrokeFor(char32_t c)
{
    // A US layout: the table's unshifted keysyms, capitals with Shift.
    const bool upper = c >= U'A' && c <= U'Z';
    const char32_t base = upper ? c - U'A' + U'a' : c;
    for (const MacKeyRow& row : macKeyTable()) {
        if (scalarForKeysym(row.keysym) == base) {
            return Keystroke { row.macCode, upper ? EventFlags::shift : 0 };
        }
    }
    return std::nullopt;
}

void SimEventPoster::renewKeySource()
{
    std::lock_guard lock(mutex_);
    ++renewed_;
}

FrontApplication SimEventPoster::frontmostApplication()
{
    std::lock_guard lock(mutex_);
    return front_;
}

std::vector<DesktopWindow> SimEventPoster::windowsAt(DesktopPoint p)
{
    std::lock_guard lock(mutex_);
    std::vector<DesktopWindow> out;
    for (const auto& w : windows_) {
        const auto& b = w.bounds;
        if (p.x >= b.x && p.y >= b.y && p.x < b.x + b.width && p.y < b.y + b.height) {
            out.push_back(w);
        }
    }
    return out;
}

std::vector<SimEventPoster::Posted> SimEventPoster::posted()
{
    std::lock_guard lock(mutex_);
    return posted_;
}

void SimEventPoster::clearPosted()
{
    std::lock_guard lock(mutex_);
    posted_.clear();
}

void SimEventPoster::setTrusted(bool trusted)
{
    std::lock_guard lock(mutex_);
    trusted_ = trusted;
}

void SimEventPoster::setDisplay(uint32_t display, DesktopRect bounds, bool main)
{
    std::lock_guard lock(mutex_);
    displays_[display] = bounds;
    if (main) {
        main_ = display;
    }
}

void SimEventPoster::setHeldFlags(uint64_t flags)
{
    std::lock_guard lock(mutex_);
    heldFlags_ = flags;
}

void SimEventPoster::setFrontmost(FrontApplication front)
{
    std::lock_guard lock(mutex_);
    front_ = std::move(front);
}

void SimEventPoster::setWindows(std::vector<DesktopWindow> windows)
{
    std::lock_guard lock(mutex_);
    windows_ = std::move(windows);
}

int SimEventPoster::renewedKeySources()
{
    std::lock_guard lock(mutex_);
    return renewed_;
}

std::optional<Workspaces> SimEventPoster::workspaces()
{
    std::lock_guard lock(mutex_);
    return workspaces_;
}

bool SimEventPoster::showWorkspace(int index)
{
    std::lock_guard lock(mutex_);
    if (!workspaces_ || index < 0 || index >= workspaces_->count) {
        return false;
    }
    workspaces_->current = index;
    return true;
}

void SimEventPoster::setWorkspaces(std::optional<Workspaces> workspaces)
{
    std::lock_guard lock(mutex_);
    workspaces_ = workspaces;
}

} // namespace kovra::platform
