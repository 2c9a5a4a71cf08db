// The connectivity listener's decisions: from each new network path, whether
// connectivity changed, whether the network switched, and what the switching
// window timer must do. No I/O; the listener performs the outcome.
#pragma once

#include "platform/path_monitor.h"

#include <optional>
#include <string>
#include <vector>

namespace parlane {

/// What one step asks the listener to do.
struct ConnectivityOutcome {
    enum class Timer { keep, start, stop };
    /// Tell the delegates that connectivity is now this value.
    std::optional<bool> connectivityChanged;
    /// Tell the delegates that the network switched (to the new path).
    bool networkSwitched = false;
    Timer timer = Timer::keep;
    /// Debug lines, in order.
    std::vector<std::string> log;
};

/// Tracks the last path, IPv4 address, connectivity and the switching window.
class ConnectivityPathTracker {
public:
    /// Handles a new path whose first available interface has IPv4 address `ipv4`.
    ConnectivityOutcome onPath(const kovra::platform::NetworkPath& path, std::optional<std::string> ipv4);
    /// The switching window ran out.
    ConnectivityOutcome onSwitchTimerFired();

    std::optional<bool> hasConnectivity() const { return m_hasConnectivity; }
    const std::optional<std::string>& ipv4() const { return m_ipv4; }
    const std::optional<kovra::platform::NetworkPath>& path() const { return m_path; }
    bool isPossiblySwitchingNetwork() const { return m_isPossiblySwitchingNetwork; }

private:
    std::optional<bool> m_hasConnectivity;
    std::optional<std::string> m_ipv4;
    std::optional<kovra::platform::NetworkPath> m_path;
    bool m_isPossiblySwitchingNetwork = false;
};

/// The type of the first available interface whose type the path uses.
std::optional<kovra::platform::NetworkInterfaceType> activeInterfaceType(
    const kovra::platform::NetworkPath& path);

} // namespace parlane
