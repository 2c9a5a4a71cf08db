// Small network questions of the host: who holds a local port, which IPv4 addresses this machine
// carries, and the private tunnel's (the rail's) addresses among them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

/// One IPv4 address of one interface, in interface-list order.
struct InterfaceAddress {
    std::string interface;
    std::string address;
};

/// The IPv4 addresses of this machine (getifaddrs); absent when the list cannot be read.
std::optional<std::vector<InterfaceAddress>> ipv4Interfaces();

/// Whether one of this machine's interfaces carries `address`; false when unreadable.
bool hostHoldsIPv4(const std::string& address);

/// Who listens on 127.0.0.1:`port`: absent when nothing accepts a connection; otherwise
/// "pid N (comm)" of the listening socket's owner, or "an unnamed process" when it cannot be
/// told (another user's process).
std::optional<std::string> portHolder(std::uint16_t port);

/// The private tunnel's addresses: IPv4 addresses starting "10.77.0."; "10.77.0.5" is the one
/// the system's own tunnel engine holds, any other belongs to the privileged helper's engine. The
/// interfaces come from the tunnel controller's parts (ipv4Interfaces() in the app).
namespace AnywhereRail {
std::vector<std::string> allRailAddresses(const std::optional<std::vector<InterfaceAddress>>& interfaces);
std::optional<std::string> currentRailAddress(const std::optional<std::vector<InterfaceAddress>>& interfaces);
bool hasHelperRailAddress(const std::vector<std::string>& addresses);
/// Any non-"utun" interface with a "192.168.1." address (the home network the rail routes to).
bool onHomeSubnet(const std::optional<std::vector<InterfaceAddress>>& interfaces);
} // namespace AnywhereRail

} // namespace kovra
