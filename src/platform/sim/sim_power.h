// Simulated power facility: records the assertions held and the wakes declared, with a scripted
// battery state and scripted failures, for tests.
#pragma once

#include "platform/power.h"

#include <map>
#include <mutex>

namespace kovra::platform {

class SimPower final : public Power {
public:
    std::string backendName() const override { return "sim"; }
    PowerAssertionId preventDisplaySleep(const std::string& name) override;
    int declareUserActivity(const std::string& name, PowerAssertionId& id) override;
    int release(PowerAssertionId id) override;
    BatteryState batteryState() override;

    void setBatteryState(const BatteryState& state);
    /// The next `count` declarations fail with `status` (renewals included).
    void failDeclarations(int count, int status);
    /// An assertion handed out earlier lapses as if the system had dropped it.
    void expire(PowerAssertionId id);
    bool displaySleepPrevented() const;
    size_t heldCount() const;
    int declarations() const;

private:
    enum class Kind { displaySleep, userActivity };
    mutable std::mutex mutex_;
    std::map<PowerAssertionId, Kind> held_;
    PowerAssertionId nextId_ = 1;
    int declarations_ = 0;
    int failuresLeft_ = 0;
    int failureStatus_ = powerNotAvailable;
    BatteryState battery_;
};

} // namespace kovra::platform
