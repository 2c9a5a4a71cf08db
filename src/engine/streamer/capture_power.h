// The two power holds of the shared capture: the display-sleep assertion while capture runs and
// the display wake declared for a viewer, which lapses holdSeconds after the newest wake.
// Thread-safe. The caller schedules releaseWakeIfCurrent(generation) holdSeconds after each wake.
#pragma once

#include "engine/streamer/rearm_schedule.h"
#include "platform/power.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kovra {

class CapturePowerHolds {
public:
    inline static const std::string sleepAssertionName = "Kovra My Mac: remote screen active";
    inline static const std::string wakeName = "Kovra display wake for a viewer";

    explicit CapturePowerHolds(platform::Power& power);
    ~CapturePowerHolds(); // releases what is still held
    CapturePowerHolds(const CapturePowerHolds&) = delete;
    CapturePowerHolds& operator=(const CapturePowerHolds&) = delete;

    /// Takes the display-sleep assertion unless one is held (after each stream start).
    void preventDisplaySleep();
    /// Releases it (idle tail, stop, destruction).
    void releaseDisplaySleep();

    struct Wake {
        uint64_t generation = 0; // pass to releaseWakeIfCurrent holdSeconds from now
        std::optional<std::string> failureLine; // to log when the declaration failed
    };
    /// Declares user activity for a viewer; renews the held wake, and when that fails with an
    /// older assertion held, releases it and tries once more. `beforeDeclare` runs first under
    /// the wake lock (the activity clock notes its keepalive there).
    Wake declareDisplayWake(const std::function<void()>& beforeDeclare = {});
    /// The scheduled release: only the newest wake's release lets go.
    void releaseWakeIfCurrent(uint64_t generation);
    /// Lets go of the wake now (idle tail).
    void releaseWake();

    bool holdsDisplaySleep() const;
    bool holdsWake() const;

private:
    platform::Power& power_;
    mutable std::mutex sleepMutex_;
    platform::PowerAssertionId sleepAssertionID_ = 0;
    mutable std::mutex wakeMutex_;
    platform::PowerAssertionId wakeActivityID_ = 0;
    DisplayWakeHold wakeHold_;
};

} // namespace kovra
