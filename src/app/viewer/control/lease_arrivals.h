// A person arriving at this Mac, which may pull the lease here: hands on the keyboard or pointer
// (the hardware input clock), a wake (logind) and an unlock of this login session (logind).
#pragma once

#include "app/viewer/control/control_rules.h"
#include "app/viewer/support/viewer_clock.h"

#include <functional>
#include <memory>

namespace kovra::platform {
class PowerEvents;
class UnlockEvents;
} // namespace kovra::platform

namespace kovra::viewer::control {

class LeaseArrivalWatch {
public:
    /// Called on the main thread with the arrival and its uptime.
    using Arrived = std::function<void(Arrival, double at)>;
    /// Watches the system's sources until destroyed (main thread).
    static std::unique_ptr<LeaseArrivalWatch> start(Arrived arrived, const Clock& clock);
    ~LeaseArrivalWatch();
    LeaseArrivalWatch(const LeaseArrivalWatch&) = delete;
    LeaseArrivalWatch& operator=(const LeaseArrivalWatch&) = delete;

private:
    LeaseArrivalWatch() = default;
    int handsObserver_ = -1;
    std::unique_ptr<platform::PowerEvents> power_;
    std::unique_ptr<platform::UnlockEvents> unlock_;
    std::shared_ptr<bool> alive_;
};

} // namespace kovra::viewer::control
