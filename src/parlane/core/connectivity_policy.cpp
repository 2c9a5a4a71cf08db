#include "parlane/core/connectivity_policy.h"

namespace parlane {

using kovra::platform::NetworkPath;
using kovra::platform::PathStatus;

namespace {
bool satisfied(const NetworkPath& path)
{
    return path.status == PathStatus::satisfied;
}

std::optional<kovra::platform::PathInterface> firstInterface(const NetworkPath& path)
{
    if (path.availableInterfaces.empty())
        return std::nullopt;
    return path.availableInterfaces.front();
}
} // namespace

ConnectivityOutcome ConnectivityPathTracker::onPath(const NetworkPath& path, std::optional<std::string> ipv4)
{
    ConnectivityOutcome outcome;
    outcome.log.push_back(
        "status: " + kovra::platform::describe(path) + ", activeIp: " + (ipv4 ? *ipv4 : std::string("none")));
    if (m_path && *m_path == path)
        return outcome;

    const std::optional<NetworkPath> previous = m_path;
    const std::optional<std::string> previousIpv4 = m_ipv4;
    m_path = path;
    m_ipv4 = std::move(ipv4);

    const bool now = satisfied(path);
    if (m_hasConnectivity != now)
        outcome.connectivityChanged = now;
    m_hasConnectivity = now;

    if (!previous)
        return outcome;
    const bool before = satisfied(*previous);
    if (before && !now) {
        outcome.log.push_back("starting satisfied monitor timer");
        m_isPossiblySwitchingNetwork = true;
        outcome.timer = ConnectivityOutcome::Timer::start;
    } else if (!before && now && m_isPossiblySwitchingNetwork) {
        outcome.timer = ConnectivityOutcome::Timer::stop;
        m_isPossiblySwitchingNetwork = false;
        outcome.log.push_back("didSwitch type: quick on & off");
        outcome.networkSwitched = true;
    } else if (before && now) {
        if (firstInterface(*previous) != firstInterface(path) || previousIpv4 != m_ipv4) {
            outcome.log.push_back("didSwitch type: network or ip change");
            outcome.networkSwitched = true;
        }
    }
    return outcome;
}

ConnectivityOutcome ConnectivityPathTracker::onSwitchTimerFired()
{
    ConnectivityOutcome outcome;
    outcome.log.push_back("satisfied monitor timer invalidated");
    m_isPossiblySwitchingNetwork = false;
    outcome.timer = ConnectivityOutcome::Timer::stop;
    return outcome;
}

std::optional<kovra::platform::NetworkInterfaceType> activeInterfaceType(const NetworkPath& path)
{
    for (const auto& interface : path.availableInterfaces) {
        if (path.usesInterfaceType(interface.type))
            return interface.type;
    }
    return std::nullopt;
}

} // namespace parlane
