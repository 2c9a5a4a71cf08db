// The relaunch countdown's pure decisions: the hold key naming one staged build, whether a staged
// version counts against the running one, the reconcile rule that ties a countdown to its build,
// one tick's verdict, and whether a saved reopen list belongs to the running build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kovra {

/// The staged build the countdown may install: its version, build and hold key.
struct UpdateCandidate {
    std::string version;
    std::optional<std::int64_t> build;
    std::string key;
    bool operator==(const UpdateCandidate&) const = default;
};

/// One tick's verdict; `seconds`, `secondsLeft` and `canSnooze` hold for their kinds only.
struct UpdateRelaunchVerdict {
    enum class Kind { start, counting, none, install };
    Kind kind = Kind::none;
    int seconds = 0; ///< start
    int secondsLeft = 0; ///< counting
    bool canSnooze = false; ///< counting
    bool operator==(const UpdateRelaunchVerdict&) const = default;

    static UpdateRelaunchVerdict start(int seconds) { return { Kind::start, seconds, 0, false }; }
    static UpdateRelaunchVerdict counting(int secondsLeft, bool canSnooze)
    {
        return { Kind::counting, 0, secondsLeft, canSnooze };
    }
    static UpdateRelaunchVerdict none() { return {}; }
    static UpdateRelaunchVerdict install() { return { Kind::install, 0, 0, false }; }

    /// The countdown state the reconcile rule works on; times are seconds of uptime.
    struct Countdown {
        std::optional<std::string> key, version;
        std::optional<std::int64_t> build;
        std::optional<double> deadline, snoozedUntil;
        bool operator==(const Countdown&) const = default;
    };
    enum class KeyChange { same, carry, reset };
    struct Reconciled {
        Countdown state;
        KeyChange change = KeyChange::same;
        std::optional<std::string> withdraw; ///< the version whose announcement must be withdrawn
        bool operator==(const Reconciled&) const = default;
    };

    /// What one tick decides on.
    struct Inputs {
        double now = 0;
        bool staged = false;
        bool lockOn = false;
        bool restartAnytime = true;
        bool testerFastUpdates = true;
        bool sessionOpen = false;
        bool hostViewers = false;
        bool deafRecent = false;
        double idle = 0; ///< seconds since the person's last input here; NaN when unreadable
        std::optional<double> deadline, snoozedUntil;
        int snoozeCount = 0;
    };

    /// "1.8 (412)" for a build of at least 1, else the version alone.
    static std::string holdKey(const std::string& version, std::optional<std::int64_t> build);
    /// The staged version is the same as or newer than the running one.
    static bool stagedCounts(const std::string& staged, const std::string& running);
    static UpdateRelaunchVerdict decide(const Inputs& in);
    static Reconciled reconcile(const Countdown& countdown, const std::optional<UpdateCandidate>& staged);
    /// A reopen list saved for `saved` (a hold key or a bare version) belongs to the running build.
    static bool reopenBelongs(const std::string& saved, const std::string& runningVersion,
        std::optional<std::int64_t> runningBuild);
};

} // namespace kovra
