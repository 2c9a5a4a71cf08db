// One-shot timers of the control channel on the main loop, cancellable by id. The channel owns
// its timers, so none fires after the channel is gone; tests use ManualTimers.
#pragma once

#include "app/viewer/support/viewer_clock.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class QObject;

namespace kovra::viewer::control {

class ControlTimers {
public:
    using Id = uint64_t;
    virtual ~ControlTimers() = default;
    /// Runs `fn` once, `seconds` from now, on the main thread.
    virtual Id after(double seconds, std::function<void()> fn) = 0;
    /// Drops a pending timer (an unknown or spent id is ignored).
    virtual void cancel(Id id) = 0;
    /// Qt timers on the main loop.
    static std::unique_ptr<ControlTimers> mainLoop();
};

/// Timers that fire only when told, against a ManualClock.
class ManualTimers final : public ControlTimers {
public:
    explicit ManualTimers(ManualClock& clock)
        : clock_(clock)
    {
    }
    Id after(double seconds, std::function<void()> fn) override;
    void cancel(Id id) override { due_.erase(id); }
    /// Moves the clock by `seconds`, firing every timer that falls due, in time order.
    void advance(double seconds);
    size_t pending() const { return due_.size(); }

private:
    struct Due {
        double at;
        std::function<void()> fn;
    };
    ManualClock& clock_;
    Id next_ = 1;
    std::map<Id, Due> due_;
};

} // namespace kovra::viewer::control
