#include "platform/window_elements.h"

namespace kovra::platform {

std::optional<UIElement> SimWindowElements::hitTest(int32_t pid, double x, double y, int& error)
{
    std::lock_guard guard(lock_);
    std::optional<UIElement> best;
    for (const auto& [id, entry] : elements_) {
        const auto& [owner, e] = entry;
        const bool inside = x >= e.frame.x && y >= e.frame.y && x < e.frame.x + e.frame.width
            && y < e.frame.y + e.frame.height;
        if (owner == pid && inside
            && (!best || e.frame.width * e.frame.height < best->frame.width * best->frame.height))
            best = e;
    }
    error = best ? 0 : -25212; // no value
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
    auto it = outcomes_.find(id);
    return it == outcomes_.end() ? pressed : it->second;
}

void SimWindowElements::add(int32_t pid, const UIElement& element)
{
    std::lock_guard guard(lock_);
    elements_[element.id] = { pid, element };
}

void SimWindowElements::setPressOutcome(uint64_t id, int outcome)
{
    std::lock_guard guard(lock_);
    outcomes_[id] = outcome;
}

std::vector<uint64_t> SimWindowElements::presses() const
{
    std::lock_guard guard(lock_);
    return presses_;
}

} // namespace kovra::platform
