#include "app/host/attempt_window.h"

namespace kovra {

bool AttemptWindow::allow(const std::string& requester, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    auto expired = [&](Clock::time_point at) { return now - at >= window_; };
    // Requesters that went quiet are forgotten, so the map stays bounded by recent traffic.
    if (attempts_.size() > 1024)
        std::erase_if(attempts_,
            [&](const auto& entry) { return entry.second.empty() || expired(entry.second.back()); });
    auto& times = attempts_[requester];
    while (!times.empty() && expired(times.front()))
        times.pop_front();
    if (int(times.size()) >= limit_)
        return false;
    times.push_back(now);
    return true;
}

} // namespace kovra
