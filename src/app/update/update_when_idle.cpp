#include "app/update/update_when_idle.h"

#include "app/host/host_controller.h"
#include "app/lock/lock_controller.h"
#include "app/shell/diag_log.h"
#include "app/update/vq_update.h"
#include "app/viewer/seams/session_telemetry.h"

#include <QCoreApplication>
#include <QTimer>

namespace kovra {

bool applyHeldUpdateWhenIdle(bool sessionOpen, bool roomHoldsUpdate, bool lockOn)
{
    return !sessionOpen && !roomHoldsUpdate && !lockOn;
}

UpdateWhenIdle& UpdateWhenIdle::shared()
{
    static auto* idle = new UpdateWhenIdle(Facts {
        .heldVersion = []() -> std::optional<std::string> {
            auto* updater = VQUpdate::shared();
            if (!updater || !updater->hasPendingUpdate())
                return std::nullopt;
            const auto pending = updater->pendingUpdate();
            return pending ? pending->first : std::string("?");
        },
        .sessionOpen = [] { return SessionTelemetry::shared().sessionName.has_value(); },
        .roomHoldsUpdate = [] { return HostController::shared().roomHoldsUpdate(); },
        .lockOn = [] { return KovraLockController::engagedNow(); },
        .installPendingNow = [] {
            if (auto* updater = VQUpdate::shared())
                updater->installPendingNow();
        },
        .later = [](std::chrono::milliseconds wait, std::function<void()> work) {
            QTimer::singleShot(wait, QCoreApplication::instance(), std::move(work));
        },
        .log = [](const std::string& line) { DiagLog::shared().log(line); },
    });
    return *idle;
}

UpdateWhenIdle::UpdateWhenIdle(Facts facts)
    : f_(std::move(facts))
{
}

void UpdateWhenIdle::arm(const std::string& reason)
{
    const auto version = f_.heldVersion();
    if (!version)
        return;
    // A later arming replaces the earlier one: only the newest generation's check acts.
    const unsigned generation = ++generation_;
    f_.log("update: v" + *version + " is held; applying in " + std::to_string(kWaitSeconds)
        + "s if nothing goes live (" + reason + ")");
    f_.later(std::chrono::seconds(kWaitSeconds), [this, generation, reason] { fire(generation, reason); });
}

void UpdateWhenIdle::fire(unsigned generation, const std::string& reason)
{
    if (generation != generation_)
        return;
    const auto version = f_.heldVersion();
    if (!version)
        return;
    const std::string wait = std::to_string(kWaitSeconds);
    if (applyHeldUpdateWhenIdle(f_.sessionOpen(), f_.roomHoldsUpdate(), f_.lockOn())) {
        f_.log("update: applying the held v" + *version + " — no session for " + wait + "s after " + reason);
        f_.installPendingNow();
    } else {
        f_.log("update: v" + *version + " stays held — live work resumed within " + wait + "s of " + reason);
    }
}

} // namespace kovra
