// The viewer's time: wall time for what is stored, monotonic uptime (suspend excluded) for every
// in-memory duration, so a clock step neither fires nor suppresses a watchdog. Tests use ManualClock.
#pragma once

#include <chrono>

namespace kovra::viewer {

class Clock {
public:
    virtual ~Clock() = default;
    /// Wall time, for persisted times only.
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
    /// Seconds of monotonic uptime (CLOCK_MONOTONIC), for durations.
    virtual double uptime() const = 0;
    /// The process's real clock.
    static const Clock& system();
};

/// A clock that moves only when told.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double uptime = 1000.0,
        std::chrono::system_clock::time_point wall
        = std::chrono::system_clock::time_point { std::chrono::seconds(1'800'000'000) });
    std::chrono::system_clock::time_point wallNow() const override { return wall_; }
    double uptime() const override { return uptime_; }
    /// Moves both clocks forward by `seconds`.
    void advance(double seconds);
    /// Steps only the wall clock (a time change or NTP step); uptime is untouched.
    void stepWall(std::chrono::system_clock::duration by) { wall_ += by; }

private:
    double uptime_;
    std::chrono::system_clock::time_point wall_;
};

} // namespace kovra::viewer
