#pragma once
// The host lock's side of its watchdog (kovra-sentinel): keeps the sentinel registered as a
// systemd user unit that names the app's data folder, re-registers a registered one that stopped
// beating, and paces its attempts. The decision is pure; the pass runs on a worker thread.

#include "app/services/login_item_gate.h"
#include "platform/service_registry.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kovra {

enum class WatchdogStep { leaveAlone, registerIt, healthy, wait, rebind, broken };

/// What one registration pass does (`mayAsk`: this is an installed copy).
WatchdogStep decideWatchdogStep(
    bool mayAsk, platform::ServiceStatus status, bool repair, bool settled, bool gapPassed);
/// ", enabled", ", not registered", … as the status reads.
std::string watchdogStatusSuffix(platform::ServiceStatus status);
/// Seconds between attempts: 300 while under three attempts without a heartbeat, then 3600.
double watchdogAttemptGap(int attemptsWithoutHeartbeat);
/// The unit kovra-sentinel is registered with: the program and the data folder both named.
std::string sentinelUnitText(const std::filesystem::path& program, const std::filesystem::path& dataFolder);

class KovraLockWatchdogLink {
public:
    struct Environment {
        std::shared_ptr<platform::ServiceRegistry> services;
        bool mayAsk = false;
        std::filesystem::path sentinelProgram;
        std::filesystem::path dataFolder;
        std::function<bool()> needsRepair; ///< the heartbeat is missing, stale or its process gone
        std::function<void()> notAsked; ///< a pass of a copy that may not ask (the gate's skip line)
    };
    /// The pass's result as it reaches the main loop.
    struct Result {
        WatchdogStep step = WatchdogStep::leaveAlone;
        std::string text;
        bool attempted = false;
    };

    explicit KovraLockWatchdogLink(Environment environment);
    /// The blocking pass (worker thread).
    Result pass(bool settled, bool gapPassed) const;

private:
    Environment env_;
};

} // namespace kovra
