#include "platform/window_elements.h"

#include <algorithm>

namespace kovra::platform {

namespace {

bool isApplication(uint64_t id)
{
    return (id & 0xF000'0000'0000'0000ULL) == 0xA000'0000'0000'0000ULL;
}

int32_t pidOfApplication(uint64_t id)
{
    return int32_t(uint32_t(id & 0xFFFF'FFFFULL));
}

bool contains(const CaptureRect& f, double x, double y)
{
    return x >= f.x && y >= f.y && x < f.x + f.width && y < f.y + f.height;
}

} // namespace

std::optional<UIElement> SimWindowElements::hitTest(int32_t pid, double x, double y, int& error)
{
    std::lock_guard guard(lock_);
    std::optional<UIElement> best;
    for (const auto& [id, entry] : elements_) {
        const auto& [owner, e] = entry;
        if (owner == pid && contains(e.frame, x, y)
            && (!best || e.frame.width * e.frame.height < best->frame.width * best->frame.height))
            best = e;
    }
    error = best ? 0 : noValue;
    return best;
}

std::optional<UIElement> SimWindowElements::element(uint64_t id)
{
    std::lock_guard guard(lock_);
    auto it = elements_.find(id);
    return it == elements_.end() ? std::nullopt : std::optional<UIElement>(it->second.second);
}

int SimWindowElements::press(uint64_t id)
{
    std::lock_guard guard(lock_);
    presses_.push_back(id);
    actions_.push_back("AXPress " + std::to_string(id));
    auto it = outcomes_.find(id);
    return it == outcomes_.end() ? pressed : it->second;
}

bool SimWindowElements::trusted(int32_t)
{
    std::lock_guard guard(lock_);
    return trusted_;
}

std::optional<uint64_t> SimWindowElements::application(int32_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    return applicationId(pid);
}

std::vector<uint64_t> SimWindowElements::childrenLocked(uint64_t id) const
{
    std::vector<uint64_t> out;
    for (const uint64_t child : order_) {
        const auto& [owner, e] = elements_.at(child);
        if (isApplication(id) ? (owner == pidOfApplication(id) && !e.parent) : e.parent == id)
            out.push_back(child);
    }
    return out;
}

int SimWindowElements::read(uint64_t id, ElementReading& out)
{
    std::lock_guard guard(lock_);
    ++reads_;
    if (unreadable_.count(id))
        return cannotComplete;
    if (isApplication(id)) {
        out = {};
        out.element.id = id;
        out.element.role = "AXApplication";
        out.children = childrenLocked(id);
        return 0;
    }
    const auto it = elements_.find(id);
    if (it == elements_.end())
        return invalidElement;
    out.element = it->second.second;
    out.children = childrenLocked(id);
    return 0;
}

std::optional<uint64_t> SimWindowElements::related(uint64_t id, const std::string& attribute)
{
    std::lock_guard guard(lock_);
    if (unreadable_.count(id))
        return std::nullopt;
    if (isApplication(id)) {
        const int32_t pid = pidOfApplication(id);
        if (attribute == "AXFocusedWindow") {
            const auto it = focusedWindow_.find(pid);
            return it == focusedWindow_.end() ? std::nullopt : std::optional<uint64_t>(it->second);
        }
        if (attribute == "AXFocusedUIElement") {
            const auto it = focusedElement_.find(pid);
            return it == focusedElement_.end() ? std::nullopt : std::optional<uint64_t>(it->second);
        }
        if (attribute == "AXMenuBar")
            for (const uint64_t child : childrenLocked(id))
                if (elements_.at(child).second.role == "AXMenuBar")
                    return child;
        return std::nullopt;
    }
    const auto it = elements_.find(id);
    if (it == elements_.end() || attribute != "AXParent")
        return std::nullopt;
    return it->second.second.parent.value_or(applicationId(it->second.first));
}

int SimWindowElements::perform(uint64_t id, const std::string& action)
{
    std::lock_guard guard(lock_);
    if (action == "AXPress")
        presses_.push_back(id);
    actions_.push_back(action + " " + std::to_string(id));
    if (!elements_.count(id))
        return invalidElement;
    auto it = outcomes_.find(id);
    return it == outcomes_.end() ? pressed : it->second;
}

int SimWindowElements::setText(uint64_t id, const std::string& attribute, const std::string& text)
{
    std::lock_guard guard(lock_);
    actions_.push_back("set " + attribute + " " + std::to_string(id) + " " + text);
    const auto it = elements_.find(id);
    if (it == elements_.end())
        return invalidElement;
    if (const auto o = outcomes_.find(id); o != outcomes_.end() && o->second != pressed)
        return o->second;
    if (attribute == "AXValue")
        it->second.second.value = text;
    return pressed;
}

int SimWindowElements::setFlag(uint64_t id, const std::string& attribute, bool value)
{
    std::lock_guard guard(lock_);
    actions_.push_back("flag " + attribute + " " + std::to_string(id) + " " + (value ? "1" : "0"));
    if (!elements_.count(id))
        return invalidElement;
    const auto o = outcomes_.find(id);
    return o == outcomes_.end() ? pressed : o->second;
}

std::optional<std::pair<int32_t, UIElement>> SimWindowElements::elementAt(double x, double y)
{
    std::lock_guard guard(lock_);
    std::optional<std::pair<int32_t, UIElement>> best;
    for (const auto& [id, entry] : elements_) {
        const auto& [owner, e] = entry;
        if (contains(e.frame, x, y)
            && (!best
                || e.frame.width * e.frame.height < best->second.frame.width * best->second.frame.height))
            best = entry;
    }
    return best;
}

int SimWindowElements::setApplicationFlag(int32_t pid, const std::string& attribute, bool value)
{
    std::lock_guard guard(lock_);
    actions_.push_back("app " + attribute + " " + std::to_string(pid) + " " + (value ? "1" : "0"));
    return applicationFlagOutcome_;
}

void SimWindowElements::add(int32_t pid, const UIElement& element)
{
    std::lock_guard guard(lock_);
    if (!elements_.count(element.id))
        order_.push_back(element.id);
    elements_[element.id] = { pid, element };
}

void SimWindowElements::remove(uint64_t id)
{
    std::lock_guard guard(lock_);
    elements_.erase(id);
    std::erase(order_, id);
}

void SimWindowElements::setPressOutcome(uint64_t id, int outcome)
{
    std::lock_guard guard(lock_);
    outcomes_[id] = outcome;
}

void SimWindowElements::setUnreadable(uint64_t id, bool unreadable)
{
    std::lock_guard guard(lock_);
    if (unreadable)
        unreadable_.insert(id);
    else
        unreadable_.erase(id);
}

void SimWindowElements::setFocusedWindow(int32_t pid, std::optional<uint64_t> window)
{
    std::lock_guard guard(lock_);
    if (window)
        focusedWindow_[pid] = *window;
    else
        focusedWindow_.erase(pid);
}

void SimWindowElements::setFocusedElement(int32_t pid, std::optional<uint64_t> element)
{
    std::lock_guard guard(lock_);
    if (element)
        focusedElement_[pid] = *element;
    else
        focusedElement_.erase(pid);
}

void SimWindowElements::setTrusted(bool trusted)
{
    std::lock_guard guard(lock_);
    trusted_ = trusted;
}

void SimWindowElements::setApplicationFlagOutcome(int outcome)
{
    std::lock_guard guard(lock_);
    applicationFlagOutcome_ = outcome;
}

std::vector<uint64_t> SimWindowElements::presses() const
{
    std::lock_guard guard(lock_);
    return presses_;
}

std::vector<std::string> SimWindowElements::actionsDone() const
{
    std::lock_guard guard(lock_);
    return actions_;
}

size_t SimWindowElements::reads() const
{
    std::lock_guard guard(lock_);
    return reads_;
}

} // namespace kovra::platform
