// Locks this desktop session with the system's own lock screen (logind's LockSession of the
// session this user sees), and counts it as locked only when logind's LockedHint says so, never
// because the request was sent.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kovra::platform {

struct ScreenLockOutcome {
    bool engaged = false; ///< the locker confirmed within the time given
    std::string detail; ///< why not, for the log ("no logind", "refused: …", "not confirmed within 2 s")
};

struct ScreenUnlockRequest {
    bool sent = false; ///< logind took the request (whether the locker honours it shows in isLocked)
    std::string detail; ///< why not ("no system bus", "no logind session for this user", "refused: …")
};

/// Blocking calls: use them off the main thread. Thread-safe.
class ScreenLocker {
public:
    virtual ~ScreenLocker() = default;
    /// Asks for the lock and waits up to `confirm` for the session's LockedHint to turn true.
    virtual ScreenLockOutcome lockNow(std::chrono::milliseconds confirm) = 0;
    /// Asks logind to end the lock screen (UnlockSession); the screen locker may ignore it.
    virtual ScreenUnlockRequest unlockNow() { return { false, "unlocking is not supported here" }; }
    /// The session's LockedHint; none when it cannot be read.
    virtual std::optional<bool> isLocked() = 0;
};

/// logind on the system bus, or on the bus at `busAddress` (a test's stand-in: the setting
/// "KOVRA_LOGIND_BUS" in the environment names it when `busAddress` is empty).
std::unique_ptr<ScreenLocker> createScreenLocker(const std::string& busAddress = {});

} // namespace kovra::platform
