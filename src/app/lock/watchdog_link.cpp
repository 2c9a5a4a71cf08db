#include "app/lock/watchdog_link.h"

#include <chrono>
#include <thread>

namespace kovra {

using platform::ServiceStatus;

WatchdogStep decideWatchdogStep(bool mayAsk, ServiceStatus status, bool repair, bool settled, bool gapPassed)
{
    if (!mayAsk)
        return WatchdogStep::leaveAlone;
    if (status == ServiceStatus::enabled) {
        if (!repair)
            return WatchdogStep::healthy;
        if (!settled)
            return WatchdogStep::wait;
        return gapPassed ? WatchdogStep::rebind : WatchdogStep::broken;
    }
    return gapPassed ? WatchdogStep::registerIt : WatchdogStep::broken;
}

std::string watchdogStatusSuffix(ServiceStatus status)
{
    switch (status) {
    case ServiceStatus::enabled:
        return ", enabled";
    case ServiceStatus::requiresApproval:
        return ", masked in systemd (systemctl --user unmask turns it back on)";
    case ServiceStatus::notFound:
        return ", not found in this build";
    case ServiceStatus::notRegistered:
        return ", not registered";
    case ServiceStatus::unknown:
        break;
    }
    return ", unknown state";
}

double watchdogAttemptGap(int attemptsWithoutHeartbeat)
{
    return attemptsWithoutHeartbeat < 3 ? 300 : 3600;
}

// systemd splits ExecStart on spaces and expands % and $: each path is quoted and those escaped.
static std::string unitQuoted(const std::string& path)
{
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '%')
            out += '%';
        if (c == '$')
            out += '$';
        out += c;
    }
    return out + "\"";
}

std::string sentinelUnitText(const std::filesystem::path& program, const std::filesystem::path& dataFolder)
{
    return "# Kovra Lock's watchdog, registered by Kovra Desktop: locks the desktop session when the app "
           "ends\n"
           "# or hangs while its host lock is on. It reads the app's own data folder, named here.\n"
           "[Unit]\nDescription=Kovra Lock watchdog\nAfter=graphical-session.target\n\n"
           "[Service]\nExecStart="
        + unitQuoted(program.string()) + " --data-dir " + unitQuoted(dataFolder.string())
        + "\nRestart=always\nRestartSec=1\n\n[Install]\nWantedBy=default.target\n";
}

KovraLockWatchdogLink::KovraLockWatchdogLink(Environment environment)
    : env_(std::move(environment))
{
}

KovraLockWatchdogLink::Result KovraLockWatchdogLink::pass(bool settled, bool gapPassed) const
{
    Result r;
    if (!env_.mayAsk) {
        if (env_.notAsked)
            env_.notAsked();
        r.text = "not asked (only the installed copy registers it)";
        return r;
    }
    auto& services = *env_.services;
    const auto status = services.status(sentinelUnitName);
    r.step = decideWatchdogStep(true, status, env_.needsRepair(), settled, gapPassed);
    const std::string unit = sentinelUnitText(env_.sentinelProgram, env_.dataFolder);
    std::string error;
    switch (r.step) {
    case WatchdogStep::leaveAlone:
        break;
    case WatchdogStep::healthy:
    case WatchdogStep::wait:
        r.text = "registered";
        break;
    case WatchdogStep::broken:
        r.text = "not running; the next registration waits its turn";
        break;
    case WatchdogStep::registerIt:
        r.attempted = true;
        r.text = services.registerUnit(sentinelUnitName, unit, &error) ? "registered"
                                                                       : "could not register: " + error;
        break;
    case WatchdogStep::rebind:
        if (!env_.needsRepair()) {
            r.text = "registered";
            break;
        }
        r.attempted = true;
        r.text = "asked systemd to register it again from this copy (it was enabled and not running)";
        if (!services.unregisterUnit(sentinelUnitName, &error))
            r.text += "; unregister said: " + error;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (!services.registerUnit(sentinelUnitName, unit, &error)) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            if (services.registerUnit(sentinelUnitName, unit, &error))
                r.text += " on the second try";
            else
                r.text = "could not re-register to this copy: " + error;
        }
        break;
    }
    r.text += watchdogStatusSuffix(services.status(sentinelUnitName));
    return r;
}

} // namespace kovra
