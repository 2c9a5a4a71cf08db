#include "platform/sim/sim_displays.h"

#include <algorithm>

namespace kovra::platform {

SimDisplays::SimDisplays()
{
    entries_.push_back({ 1, { 0, 0, 1920, 1080 }, DisplayMode { 1920, 1080, 1920, 1080 } });
    mainId_ = 1;
}

uint32_t SimDisplays::mainDisplayId()
{
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.id == mainId_) {
            return e.id;
        }
    }
    return entries_.empty() ? 0 : entries_.front().id;
}

std::vector<uint32_t> SimDisplays::activeDisplays()
{
    std::lock_guard lock(mutex_);
    std::vector<uint32_t> ids;
    for (const Entry& e : entries_) {
        ids.push_back(e.id);
    }
    return ids;
}

std::optional<CaptureRect> SimDisplays::bounds(uint32_t displayId)
{
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.id == displayId) {
            return e.bounds;
        }
    }
    return std::nullopt;
}

std::optional<DisplayMode> SimDisplays::currentMode(uint32_t displayId)
{
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.id == displayId) {
            return e.mode;
        }
    }
    return std::nullopt;
}

void SimDisplays::setDisplays(std::vector<Entry> entries, uint32_t mainId)
{
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
    mainId_ = mainId ? mainId : (entries_.empty() ? 0 : entries_.front().id);
}

void SimDisplays::setMode(uint32_t displayId, std::optional<DisplayMode> mode)
{
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_) {
        if (e.id == displayId) {
            e.mode = mode;
        }
    }
}

} // namespace kovra::platform
