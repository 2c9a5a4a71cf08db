#include "engine/streamer/capture_power.h"

namespace kovra {

CapturePowerHolds::CapturePowerHolds(platform::Power& power)
    : power_(power)
{
}

CapturePowerHolds::~CapturePowerHolds()
{
    releaseDisplaySleep();
    releaseWake();
}

void CapturePowerHolds::preventDisplaySleep()
{
    std::lock_guard lock(sleepMutex_);
    if (sleepAssertionID_ == 0)
        sleepAssertionID_ = power_.preventDisplaySleep(sleepAssertionName); // 0 again on failure
}

void CapturePowerHolds::releaseDisplaySleep()
{
    std::lock_guard lock(sleepMutex_);
    if (sleepAssertionID_ != 0) {
        power_.release(sleepAssertionID_);
        sleepAssertionID_ = 0;
    }
}

CapturePowerHolds::Wake CapturePowerHolds::declareDisplayWake(const std::function<void()>& beforeDeclare)
{
    std::lock_guard lock(wakeMutex_);
    const platform::PowerAssertionId old = wakeActivityID_;
    platform::PowerAssertionId id = old;
    if (beforeDeclare)
        beforeDeclare();
    int result = power_.declareUserActivity(wakeName, id);
    const bool firstOk = result == platform::powerSuccess;
    if (!firstOk && old != 0) {
        power_.release(old);
        id = 0;
        result = power_.declareUserActivity(wakeName, id);
    }
    if (firstOk && old != 0 && id != old)
        power_.release(old);
    wakeActivityID_ = result == platform::powerSuccess ? id : 0;
    Wake wake { wakeHold_.noteWake(), std::nullopt };
    if (result != platform::powerSuccess)
        wake.failureLine
            = "display wake: IOPMAssertionDeclareUserActivity failed (" + std::to_string(result) + ")";
    return wake;
}

void CapturePowerHolds::releaseWakeIfCurrent(uint64_t generation)
{
    std::lock_guard lock(wakeMutex_);
    if (wakeHold_.releaseDue(generation) && wakeActivityID_ != 0) {
        power_.release(wakeActivityID_);
        wakeActivityID_ = 0;
    }
}

void CapturePowerHolds::releaseWake()
{
    std::lock_guard lock(wakeMutex_);
    if (wakeActivityID_ != 0) {
        power_.release(wakeActivityID_);
        wakeActivityID_ = 0;
    }
}

bool CapturePowerHolds::holdsDisplaySleep() const
{
    std::lock_guard lock(sleepMutex_);
    return sleepAssertionID_ != 0;
}

bool CapturePowerHolds::holdsWake() const
{
    std::lock_guard lock(wakeMutex_);
    return wakeActivityID_ != 0;
}

} // namespace kovra
