#pragma once
// The host lock's pure rules: how a held key is classified, the wrong-password back-off and its
// wait text, and what a key does to the password being typed at the computer.

#include <cstdint>
#include <optional>
#include <string>

namespace kovra {

/// Modifier flags in the form the key rules read (Shift, Control, Option, Command, Caps Lock).
namespace LockFlags {
inline constexpr uint64_t capsLock = 0x10000;
inline constexpr uint64_t shift = 0x20000;
inline constexpr uint64_t control = 0x40000;
inline constexpr uint64_t option = 0x80000;
inline constexpr uint64_t command = 0x100000;
inline constexpr uint64_t fn = 0x800000;
inline constexpr uint64_t mask = 0x9F0000;
} // namespace LockFlags

/// A key-down at the computer as the password field reads it.
struct LockKey {
    enum class Kind { character, backspace, submit, escape, other };
    Kind kind = Kind::other;
    std::string text; ///< character only (UTF-8)
    bool operator==(const LockKey&) const = default;

    /// Return and keypad Enter submit, Delete and Forward Delete erase, Escape escapes; Control or
    /// Command chords, no text, control characters and function-key characters are `other`.
    /// `macCode` is the key's position code, `flags` the modifiers held at this computer.
    static LockKey classify(int64_t macCode, const std::optional<std::string>& characters, uint64_t flags);
};

/// The fingerprint read's pacing: a read that is listening is asked for again when someone arrives
/// at the computer once it is `arrivalAfter` old, or when it has listened ten minutes; the new read
/// starts `restartGap` after the old one was cancelled, so two prompts never overlap.
namespace KovraLockTouchRead {
inline constexpr double arrivalAfter = 2;
inline constexpr double maxAge = 600;
inline constexpr double restartGap = 0.8;
enum class Restart { none, arrival, tenMinutes };
Restart restart(double age, bool someoneArrived);
} // namespace KovraLockTouchRead

/// The companion apps' markers: such input passes the gate but is not remote activity.
bool isHelperMarker(int64_t marker);

/// Wrong passwords since the lock engaged: three free tries, then a wait that doubles from 5 s up
/// to 15 minutes; the tenth failure hands the computer to the system's lock screen.
struct KovraLockBackoff {
    int64_t failures = 0;
    double blockedUntil = 0; ///< uptime seconds
    bool operator==(const KovraLockBackoff&) const = default;

    /// Counts one failure at uptime `now`; true when the computer must go to the system lock.
    bool fail(double now);
};

/// "Too many tries. Try again in <n> second(s)." under a minute, else in minutes (rounded up).
std::string lockWaitMessage(double seconds);

/// What one key does to the password field.
struct PasswordKeyOutcome {
    enum class Show { nothing, field, wait, submit };
    Show show = Show::nothing;
    std::string submitted; ///< the password taken for the check (submit only)
};

/// Applies `key` to `password` with `wait` seconds of back-off left. A character is dropped while
/// waiting and past 256 characters; a submit takes the password (and clears the field) only when
/// not waiting and not empty.
PasswordKeyOutcome applyPasswordKey(std::string& password, const LockKey& key, double wait);

/// The number of characters (Unicode scalars) of a UTF-8 text.
int characterCount(const std::string& utf8);

} // namespace kovra
