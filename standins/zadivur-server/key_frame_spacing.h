// Spacing of the key-frame requests the server passes to one published track: a request inside the
// interval is deferred to its end rather than dropped, and every request made meanwhile is served
// by that one (a subscriber that waits for a key frame must get one).
#pragma once

#include <chrono>
#include <optional>

namespace kovra::zadivur_server {

class KeyFrameSpacing {
public:
    using Clock = std::chrono::steady_clock;
    explicit KeyFrameSpacing(std::chrono::milliseconds interval)
        : interval_(interval)
    {
    }
    /// When to send the request: 0 for now, later when the last one was recent; nullopt when a
    /// deferred one is already due and serves this request too.
    std::optional<std::chrono::milliseconds> request(Clock::time_point now);
    /// A request went to the publisher at `now`.
    void sent(Clock::time_point now);

private:
    std::chrono::milliseconds interval_;
    std::optional<Clock::time_point> last_;
    bool deferred_ = false;
};

} // namespace kovra::zadivur_server
