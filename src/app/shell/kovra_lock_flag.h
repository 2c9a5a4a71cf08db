#pragma once
// The two small files through which the host lock and its watchdog (kovra-sentinel) meet: the lock
// flag the app keeps fresh while its lock is on, and the watchdog's own heartbeat; plus the pure
// verdict the watchdog acts on. Both programs link this; nothing here keeps state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kovra {

struct KovraLockFlag {
    /// The lock flag, "kovra-lock.json". Times are wall-clock seconds since 1970.
    struct State {
        bool locked = false;
        int32_t pid = 0;
        double heartbeat = 0;
        double since = 0;
        std::optional<std::string> note; ///< the key is left out when absent
        bool operator==(const State&) const = default;
    };
    /// The watchdog's heartbeat, "kovra-lock-watchdog.json".
    struct Watchdog {
        int32_t pid = 0;
        double heartbeat = 0;
        int64_t version = 1;
        bool operator==(const Watchdog&) const = default;
    };

    /// A guard broken while nobody could say so: the lock screen the watchdog handed the session
    /// to went away without an unlock. "kovra-lock-broken.json", told and removed by the app's
    /// next start.
    struct Broken {
        double at = 0; ///< when it went away
        std::string how; ///< what happened, for the person ("the lock screen went away without …")
        bool operator==(const Broken&) const = default;
    };

    /// What was seen of the desktop's lock screen once the session stopped saying it is locked,
    /// after a hand-over to it.
    struct LockScreenSeen {
        std::string locker; ///< "i3lock (pid 812)"; empty when no lock screen process was found
        bool stillRuns = false;
        std::optional<int> exitStatus; ///< it exited with this status
        std::optional<int> signal; ///< a signal ended it
    };
    enum class LockScreenEnd { unlocked, broken, untold };
    struct LockScreenVerdict {
        LockScreenEnd end = LockScreenEnd::untold;
        std::string how; ///< how the lock screen ended, in words
        bool operator==(const LockScreenVerdict&) const = default;
    };
    /// Only a locker that exited with status 0 is the person's unlock (i3lock -n exits so only
    /// after its own password check; killed, it dies by the signal); a signal, another status or a
    /// locker still running is a broken guard; an end the kernel kept no record of, or no locker
    /// found, is untold: no program of the session can say whether the person unlocked.
    static LockScreenVerdict judgeLockScreenEnd(const LockScreenSeen& seen);

    /// What the watchdog does about a flag.
    enum class Action { lockNow, waitForApp, idle, guarding };
    struct Verdict {
        Action action = Action::idle;
        std::string reason; ///< lockNow and waitForApp only
        bool operator==(const Verdict&) const = default;
    };

    static constexpr double bootGrace = 180;
    static constexpr double hangLimit = 10;

    /// The shared folder: the app's data folder ($XDG_DATA_HOME/KovraDesktop) unless `folder` is
    /// given (the watchdog's unit names it, as a user unit does not see the app's environment).
    static std::filesystem::path dir(const std::optional<std::filesystem::path>& folder = std::nullopt);
    static std::filesystem::path lockFile(const std::optional<std::filesystem::path>& folder = std::nullopt);
    static std::filesystem::path watchdogFile(
        const std::optional<std::filesystem::path>& folder = std::nullopt);
    static std::filesystem::path brokenFile(const std::optional<std::filesystem::path>& folder = std::nullopt);
    /// The input gate's float record, "kovra-lock-floated.json": the devices to give back.
    static std::filesystem::path floatRecordFile(
        const std::optional<std::filesystem::path>& folder = std::nullopt);

    /// Compact JSON; strict readers: a missing required key or a value of the wrong JSON type
    /// rejects the whole record, unknown keys are ignored.
    static std::string encode(const State& state);
    static std::string encode(const Watchdog& beat);
    static std::optional<State> decodeState(const std::string& text);
    static std::optional<Watchdog> decodeWatchdog(const std::string& text);
    static std::string encode(const Broken& broken);
    static std::optional<Broken> decodeBroken(const std::string& text);

    /// Whole-file replacement (temporary file, sync, rename); false when it could not be made.
    static bool write(const State& state, const std::filesystem::path& file);
    static bool write(const Watchdog& beat, const std::filesystem::path& file);
    static bool write(const Broken& broken, const std::filesystem::path& file);
    static std::optional<Broken> readBroken(const std::filesystem::path& file);
    static std::optional<State> readState(const std::filesystem::path& file);
    static std::optional<Watchdog> readWatchdog(const std::filesystem::path& file);

    /// When this machine started, in wall-clock seconds (wall clock minus the boot-time clock).
    static std::optional<double> bootTime();

    /// The decision about one flag. Pure: the caller passes every clock and probe.
    static Verdict verdict(const std::optional<State>& flag, double now, bool processAlive,
        double hangAfter = hangLimit, std::optional<double> bootTime = std::nullopt);

    /// Whole seconds of `seconds` for a reason text (cut toward zero; clamped to the 64-bit range).
    static std::string wholeSeconds(double seconds);
};

/// Notices a flag heartbeat that stops changing while its process lives, on the monotonic clock,
/// so a wall clock stepped back cannot make a hung app look fresh.
class StillHeartbeat {
public:
    /// Feeds one reading; true when `heartbeat` of `pid` has not changed for more than `limit`
    /// seconds of `monotonicNow`.
    bool stale(int32_t pid, double heartbeat, double monotonicNow, double limit = KovraLockFlag::hangLimit);
    void reset() { seen_.reset(); }

private:
    struct Seen {
        int32_t pid;
        double heartbeat;
        double since;
    };
    std::optional<Seen> seen_;
};

} // namespace kovra
