#include "platform/virtual_displays.h"

#include <algorithm>

namespace kovra::platform {

std::optional<uint32_t> SimVirtualDisplays::create(const VirtualDisplayShape& shape)
{
    std::lock_guard guard(lock_);
    if (createFails_ || shape.pixelW <= 0 || shape.pixelH <= 0)
        return std::nullopt;
    const uint32_t id = nextId_++;
    displays_.emplace_back(id, shape);
    return id;
}

void SimVirtualDisplays::destroy(uint32_t displayId)
{
    std::lock_guard guard(lock_);
    std::erase_if(displays_, [&](const auto& d) { return d.first == displayId; });
}

std::optional<uint32_t> SimVirtualDisplays::current()
{
    std::lock_guard guard(lock_);
    if (displays_.empty())
        return std::nullopt;
    return displays_.back().first;
}

bool SimVirtualDisplays::hasRealScreen()
{
    std::lock_guard guard(lock_);
    return hasRealScreen_;
}

bool SimVirtualDisplays::permanent()
{
    std::lock_guard guard(lock_);
    return permanent_;
}

bool SimVirtualDisplays::hasHardwareMirror()
{
    std::lock_guard guard(lock_);
    return mirror_;
}

void SimVirtualDisplays::setFacts(bool hasRealScreen, bool permanent, bool hardwareMirror)
{
    std::lock_guard guard(lock_);
    hasRealScreen_ = hasRealScreen;
    permanent_ = permanent;
    mirror_ = hardwareMirror;
}

void SimVirtualDisplays::setCreateFails(bool fails)
{
    std::lock_guard guard(lock_);
    createFails_ = fails;
}

std::vector<std::pair<uint32_t, VirtualDisplayShape>> SimVirtualDisplays::displays() const
{
    std::lock_guard guard(lock_);
    return displays_;
}

} // namespace kovra::platform
