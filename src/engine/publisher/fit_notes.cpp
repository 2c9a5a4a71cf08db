#include "engine/publisher/fit_notes.h"

namespace kovra {

FitNotes& FitNotes::shared()
{
    static FitNotes notes;
    return notes;
}

std::optional<ViewerDisplay::Plan> FitNotes::fitPlan(int pixelW, int pixelH, std::optional<double> scale,
    std::optional<int> hz, const std::string& asker, const HostSized& hostSized)
{
    auto plan = ViewerDisplay::plan(pixelW, pixelH, scale.value_or(2.0), hz, std::nullopt, std::nullopt);
    if (plan && hostSized && FitAskPolicy::isMacViewer(asker))
        plan = hostSized(*plan);
    return plan;
}

void FitNotes::noteHiddenChange(
    const std::set<std::string>& before, const std::set<std::string>& after, double now)
{
    std::lock_guard guard(hiddenLock_);
    for (const auto& identity : before) {
        if (!after.contains(identity)) {
            hiddenSince_.erase(identity);
            screenSharingFront_.erase(identity);
        }
    }
    for (const auto& identity : after) {
        if (!before.contains(identity))
            hiddenSince_[identity] = now;
    }
}

std::optional<double> FitNotes::hiddenFor(const std::string& identity, double now) const
{
    std::lock_guard guard(hiddenLock_);
    const auto it = hiddenSince_.find(identity);
    if (it == hiddenSince_.end())
        return std::nullopt;
    return now - it->second;
}

std::set<std::string> FitNotes::hiddenIdentities() const
{
    std::lock_guard guard(hiddenLock_);
    std::set<std::string> out;
    for (const auto& [identity, since] : hiddenSince_)
        out.insert(identity);
    return out;
}

std::optional<bool> FitNotes::screenSharingInFront(const std::string& identity) const
{
    std::lock_guard guard(hiddenLock_);
    const auto it = screenSharingFront_.find(identity);
    if (it == screenSharingFront_.end())
        return std::nullopt;
    return it->second;
}

bool FitNotes::setScreenSharingInFront(const std::string& identity, std::optional<bool> value)
{
    std::lock_guard guard(hiddenLock_);
    const auto it = screenSharingFront_.find(identity);
    const bool changed = it == screenSharingFront_.end() ? value.has_value() : value != it->second;
    if (value)
        screenSharingFront_[identity] = *value;
    else if (it != screenSharingFront_.end())
        screenSharingFront_.erase(it);
    return changed;
}

} // namespace kovra
