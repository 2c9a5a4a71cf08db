#include "engine/access/active_report.h"

namespace kovra {

void ActiveReport::update(
    const std::function<bool()>& isActive, const std::function<void(bool active)>& listener)
{
    if (!listener)
        return;
    std::lock_guard reporting(lock_);
    const bool active = isActive();
    if (active == told_)
        return;
    told_ = active;
    listener(active);
}

} // namespace kovra
