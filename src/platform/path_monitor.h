// The network path monitor: the current network path (status, interfaces in
// preference order, gateways) and a handler called with each new path.
#pragma once

#include "platform/system_info.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

enum class PathStatus { satisfied, unsatisfied, requiresConnection };

/// One network interface of a path.
struct PathInterface {
    std::string name;
    NetworkInterfaceType type = NetworkInterfaceType::other;
    int index = 0;
    bool operator==(const PathInterface&) const = default;
};

/// A snapshot of the system's network path.
struct NetworkPath {
    PathStatus status = PathStatus::unsatisfied;
    /// Interfaces that are up, those carrying a default route first (by route metric).
    std::vector<PathInterface> availableInterfaces;
    /// Interface types the path routes traffic over (those with a default route).
    std::vector<NetworkInterfaceType> usedInterfaceTypes;
    /// Default gateways as numeric IPv4 text.
    std::vector<std::string> gateways;

    bool usesInterfaceType(NetworkInterfaceType type) const;
    bool operator==(const NetworkPath&) const = default;
};

std::string toString(PathStatus status);
/// "wifi", "wired", "cellular", "loopback", "other", "none".
std::string toString(NetworkInterfaceType type);
/// "satisfied, interfaces: [wired-2], gateways: [192.168.1.1]".
std::string describe(const NetworkPath& path);

/// Watches the network path. Bound to the thread that calls start() (which must run
/// a Qt loop); the handler runs there, first with the path at start, then on changes.
class PathMonitor {
public:
    using Handler = std::function<void(const NetworkPath&)>;
    virtual ~PathMonitor() = default;

    virtual NetworkPath currentPath() const = 0;
    virtual void start(Handler handler) = 0;
    virtual void cancel() = 0;
    /// The numeric IPv4 address of interface `name` (the last one listed), if any.
    virtual std::optional<std::string> ipv4Address(const std::string& name) const = 0;
};

/// The Linux backend: /proc/net/route and /sys/class/net under `root` for the path,
/// a netlink route socket for changes, getifaddrs for addresses.
std::unique_ptr<PathMonitor> createLinuxPathMonitor(const std::string& root = "/");

} // namespace kovra::platform
