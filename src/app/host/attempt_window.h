// Attempts per requester in a sliding window on the monotonic clock: the limit on LAN grant
// checks and PIN tries. Thread-safe.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace kovra {

class AttemptWindow {
public:
    using Clock = std::chrono::steady_clock;

    AttemptWindow(int limit, std::chrono::seconds window)
        : limit_(limit)
        , window_(window)
    {
    }

    /// Counts an attempt by `requester` at `now`; false (not counted) when `limit` attempts
    /// already fell within the window.
    bool allow(const std::string& requester, Clock::time_point now = Clock::now());

private:
    int limit_;
    std::chrono::seconds window_;
    std::mutex mutex_;
    std::map<std::string, std::deque<Clock::time_point>> attempts_;
};

} // namespace kovra
