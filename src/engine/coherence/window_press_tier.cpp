// The press tier of the window input router: a plain left click on a button, check box, radio
// button, disclosure triangle or link is resolved at the button-down, kept as the window's
// deferred press and pressed through the element tree at the matching button-up, so nothing is
// posted and the host's cursor does not move.
#include "engine/coherence/window_input_router.h"
#include "engine/input/input_clocks.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <set>

namespace kovra::coherence {

namespace {

const std::set<std::string>& pressRoles()
{
    static const std::set<std::string> roles { "AXButton", "AXCheckBox", "AXRadioButton",
        "AXDisclosureTriangle", "AXLink" };
    return roles;
}

const std::set<std::string>& stopRoles()
{
    static const std::set<std::string> roles { "AXTextArea", "AXTextField", "AXComboBox", "AXSearchField",
        "AXPopUpButton", "AXMenuButton", "AXMenuItem", "AXMenuBarItem", "AXMenu", "AXSlider", "AXIncrementor",
        "AXColorWell", "AXScrollBar", "AXValueIndicator", "AXTabGroup", "AXTable", "AXOutline", "AXList",
        "AXWebArea", "AXWindow" };
    return roles;
}

std::string whole(double v)
{
    return std::isfinite(v) ? std::to_string(int64_t(std::clamp(v, -9e18, 9e18))) : "0";
}

} // namespace

bool WindowInputRouter::hasPending(uint32_t windowID)
{
    std::lock_guard guard(pendingLock_);
    return axPending_.contains(windowID);
}

std::optional<WindowInputRouter::AXPending> WindowInputRouter::takePending(uint32_t windowID)
{
    std::lock_guard guard(pendingLock_);
    auto it = axPending_.find(windowID);
    if (it == axPending_.end())
        return std::nullopt;
    AXPending press = it->second;
    axPending_.erase(it);
    return press;
}

uint64_t WindowInputRouter::currentGeneration(uint32_t windowID)
{
    std::lock_guard guard(pendingLock_);
    auto it = attachGeneration_.find(windowID);
    return it == attachGeneration_.end() ? 0 : it->second;
}

bool WindowInputRouter::setPending(uint32_t windowID, const AXPending& press)
{
    std::lock_guard guard(pendingLock_);
    auto it = attachGeneration_.find(windowID);
    if ((it == attachGeneration_.end() ? 0 : it->second) != press.generation)
        return false;
    axPending_[windowID] = press;
    return true;
}

std::variant<platform::UIElement, std::string> WindowInputRouter::axResolve(
    uint32_t windowID, int32_t pid, PointD at, int button)
{
    if (button != 0)
        return "button " + std::to_string(button) + " is not a left click";
    int error = 0;
    auto hit = elements_->hitTest(pid, at.x, at.y, error);
    if (!hit)
        return "hit test at (" + whole(at.x) + "," + whole(at.y) + ") answered AX error "
            + std::to_string(error);
    if (!hit->window)
        return std::string("the hit element reports no AXWindow");
    if (*hit->window != windowID)
        return std::string("the hit element sits in another window of the app");
    std::vector<std::string> chain;
    std::optional<platform::UIElement> element = hit;
    for (int level = 0; level < 4 && element; ++level) {
        const std::string role = element->role.empty() ? "?" : element->role;
        chain.push_back(role);
        auto joined = [&] {
            std::string out;
            for (const auto& r : chain)
                out += (out.empty() ? "" : ">") + r;
            return out;
        };
        if (stopRoles().contains(role))
            return "stop role " + role + " (chain " + joined() + ")";
        if (pressRoles().contains(role)) {
            if (!element->enabled)
                return role + " is not enabled";
            if (std::find(element->actions.begin(), element->actions.end(), "AXPress")
                == element->actions.end())
                return role + " has no AXPress";
            return *element;
        }
        element = element->parent ? elements_->element(*element->parent) : std::nullopt;
    }
    std::string out;
    for (const auto& r : chain)
        out += (out.empty() ? "" : ">") + r;
    return "no pressable control within 4 levels (chain " + out + ")";
}

std::optional<Delivery> WindowInputRouter::claimDown(
    const WindowInput& input, PointD at, int button, int state, uint64_t generation)
{
    if (button != 0 || !elements_)
        return std::nullopt;
    const std::string id = std::to_string(input.windowID);
    const int32_t pid = providers_.pid ? providers_.pid(input.windowID).value_or(0) : 0; // 0: none
    const uint64_t flags = input.modifiers.value_or(0);
    if (!axTier) {
        audit("coherence: ax tier passed on window " + id + ": KovraWindowAXTier is off");
        return std::nullopt;
    }
    if (flags & 0x1E0000) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(flags));
        audit("coherence: ax tier passed on window " + id + ": modifier click (flags 0x" + hex + ")");
        return std::nullopt;
    }
    if (pid == 0) {
        audit("coherence: ax tier passed on window " + id + ": no pid in the tracker");
        return std::nullopt;
    }
    auto resolved = axResolve(input.windowID, pid, at, button);
    if (auto* reason = std::get_if<std::string>(&resolved)) {
        audit("coherence: ax tier passed on window " + id + ": " + *reason);
        return std::nullopt;
    }
    const auto& element = std::get<platform::UIElement>(resolved);
    AXPending press { element, element.role, at, button, state, generation };
    if (!setPending(input.windowID, press))
        return Delivery::dropped(
            "ax AXPress " + element.role + " not claimed: the window detached while it resolved");
    return Delivery::ok(at, pid, "ax AXPress " + element.role + ", performed on release");
}

Delivery WindowInputRouter::finishAX(const AXPending& press, uint32_t windowID, PointD upAt)
{
    const int32_t pid = providers_.pid ? providers_.pid(windowID).value_or(0) : 0; // 0: none
    if (pid == 0)
        return Delivery::dropped("window " + std::to_string(windowID) + " has no pid in the tracker");
    const std::string name = "ax AXPress " + press.role;
    const double dx = std::abs(upAt.x - press.point.x), dy = std::abs(upAt.y - press.point.y);
    if (dx > 4 || dy > 4)
        return Delivery::dropped(name + " cancelled: released " + whole(std::hypot(dx, dy)) + "pt away");
    for (const auto& [point, which] : { std::pair { press.point, "press" }, std::pair { upAt, "release" } }) {
        auto again = axResolve(windowID, pid, point, press.button);
        const auto* element = std::get_if<platform::UIElement>(&again);
        if (!element || element->id != press.element.id)
            return Delivery::dropped(
                name + " cancelled: the " + which + " point no longer resolves to that control");
    }
    const double now = uptimeSeconds();
    KovraActivityClock::noteInput(now);
    KovraActivityClock::noteIntent(now);
    int outcome = 0;
    {
        // A detach waits for the press in hand; one that came first cancels it.
        std::lock_guard guard(pendingLock_);
        auto it = attachGeneration_.find(windowID);
        if ((it == attachGeneration_.end() ? 0 : it->second) != press.generation)
            return Delivery::dropped(name + " cancelled: the window detached before release");
        outcome = elements_->press(press.element.id);
    }
    if (outcome == platform::WindowElements::pressed)
        return Delivery::ok(press.point, pid, name);
    if (outcome == platform::WindowElements::actionUnsupported) {
        auto down = postButton(InputKind::down, windowID, press.point, press.button, std::nullopt);
        if (!down.delivered)
            return Delivery::dropped(name + " unsupported; HID fallback: " + down.summary());
        auto up = postButton(InputKind::up, windowID, press.point, press.button, std::nullopt);
        if (up.delivered)
            up.via += " (ax AXPress " + press.role + " unsupported)";
        return up;
    }
    if (outcome == platform::WindowElements::cannotComplete) {
        const bool gone = ::kill(pid, 0) != 0 && errno == ESRCH;
        return Delivery::ok(press.point, pid,
            name + " attempted, no reply within 0.15 s "
                + (gone ? "(the app has since exited)" : "(the app is busy or opened a modal)")
                + ": outcome unknown, NOT replayed");
    }
    return Delivery::dropped(name + " returned " + std::to_string(outcome)
        + ": outcome unknown, NOT replayed (it may already have acted)");
}

} // namespace kovra::coherence
