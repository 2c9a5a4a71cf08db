// The host's answer to a leg that stopped hearing its viewers: rebuild the leg first, relaunch
// the app when a rebuilt leg goes deaf again or the main thread is stuck, and never relaunch under
// someone using the machine or more than once in 30 minutes. Also the relaunch when typed keys stop
// landing, at the first pause in use.
#pragma once

#include "engine/publisher/host_deaf_watch.h"
#include "platform/defaults.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kovra {

/// What to do about one verdict.
struct DeafAction {
    enum class Kind { none, rebuildLeg, relaunch, hold };
    Kind kind = Kind::none;
    std::string reason;
    bool operator==(const DeafAction&) const = default;
};

/// The decision alone. `now`/`lastRebuild` are uptime seconds; `wallNow`/`lastRelaunchAsk` are
/// seconds since 1970; `activityAgo` is seconds since the machine was last used (here or remotely).
DeafAction deafAction(const HostDeafWatch::Verdict& verdict, double now, double wallNow,
    std::optional<double> lastRebuild, std::optional<double> lastRelaunchAsk,
    std::optional<double> activityAgo);

class HostDeafHeal {
public:
    /// Where the wall time of the last relaunch request is kept.
    static constexpr const char* kLastAskKey = "kmm.hostDeaf.lastRelaunchAsk";

    struct Services {
        explicit Services(platform::Defaults settings)
            : defaults(std::move(settings))
        {
        }
        platform::Defaults defaults;
        std::function<void(const std::string&)> log;
        std::function<double()> now; ///< uptime seconds
        std::function<double()> wallNow; ///< seconds since 1970
        /// Seconds since the last use (none: never).
        std::function<std::optional<double>()> activityAgo;
        /// Starts the app again; false when it could not.
        std::function<bool(const std::string& reason)> relaunch;
        /// Runs `work` on the main thread and waits for it at most `limit`; false when it was not
        /// taken in time (it then never runs).
        std::function<bool(std::function<void()> work, std::chrono::milliseconds limit)> onMain;
        /// Calls `check` on the main thread every `period` until it answers false.
        std::function<void(std::chrono::milliseconds period, std::function<bool()> check)> every;
        std::chrono::milliseconds rebuildWait { 5000 };
    };

    /// The app's: its settings, the diagnostics log, the app relaunch, the main thread.
    static HostDeafHeal& shared();
    explicit HostDeafHeal(Services services);

    /// Weighs a leg's verdict and rebuilds the leg (`rebuild` with its name, on the main thread),
    /// relaunches the app, or holds. Any thread.
    void handle(const std::string& leg, const HostDeafWatch::Verdict& verdict,
        const std::function<void(const std::string&)>& rebuild);
    /// Typed keys do not land: relaunch at the first 10 s pause while `stillFailing` says so.
    void keysNotLanding(const std::string& why, std::function<bool()> stillFailing);

private:
    std::optional<double> lastRelaunchAsk() const;
    void noteRelaunchAsk();

    Services services_;
    std::mutex lock_;
    std::map<std::string, double> lastRebuild_;
    std::optional<double> lastHoldLine_;
    bool waitingForPause_ = false;
};

} // namespace kovra
