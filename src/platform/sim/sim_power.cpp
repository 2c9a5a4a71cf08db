#include "platform/sim/sim_power.h"

namespace kovra::platform {

PowerAssertionId SimPower::preventDisplaySleep(const std::string&)
{
    std::lock_guard lock(mutex_);
    const PowerAssertionId id = nextId_++;
    held_[id] = Kind::displaySleep;
    return id;
}

int SimPower::declareUserActivity(const std::string&, PowerAssertionId& id)
{
    std::lock_guard lock(mutex_);
    ++declarations_;
    if (failuresLeft_ > 0) {
        --failuresLeft_;
        return failureStatus_;
    }
    const auto it = held_.find(id);
    if (it != held_.end() && it->second == Kind::userActivity)
        return powerSuccess;
    id = nextId_++;
    held_[id] = Kind::userActivity;
    return powerSuccess;
}

int SimPower::release(PowerAssertionId id)
{
    std::lock_guard lock(mutex_);
    return held_.erase(id) > 0 ? powerSuccess : powerUnknownAssertion;
}

BatteryState SimPower::batteryState()
{
    std::lock_guard lock(mutex_);
    return battery_;
}

void SimPower::setBatteryState(const BatteryState& state)
{
    std::lock_guard lock(mutex_);
    battery_ = state;
}

void SimPower::failDeclarations(int count, int status)
{
    std::lock_guard lock(mutex_);
    failuresLeft_ = count;
    failureStatus_ = status;
}

void SimPower::expire(PowerAssertionId id)
{
    std::lock_guard lock(mutex_);
    held_.erase(id);
}

bool SimPower::displaySleepPrevented() const
{
    std::lock_guard lock(mutex_);
    return !held_.empty();
}

size_t SimPower::heldCount() const
{
    std::lock_guard lock(mutex_);
    return held_.size();
}

int SimPower::declarations() const
{
    std::lock_guard lock(mutex_);
    return declarations_;
}

} // namespace kovra::platform
