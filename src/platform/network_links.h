// The machine's live network links as the host lock judges them: each Ethernet-class interface
// (wired or Wi-Fi) that is up with an IPv4 address and a default router, the router's hardware
// address from the neighbour table and the joined Wi-Fi name. Thread-safe; every call reads
// afresh and may block briefly (netlink, the system bus).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kovra::platform {

struct NetworkLinkFacts {
    std::string interface;
    std::string address; ///< the first IPv4 address of the interface
    std::string gateway; ///< the router of its default route
    /// Store-shaped facts about the IPv4 service: "ARPResolvedIPAddress" and
    /// "ARPResolvedHardwareAddress" when the neighbour table holds the router.
    std::map<std::string, std::string> ipv4;
    bool operator==(const NetworkLinkFacts&) const = default;
};

class NetworkLinks {
public:
    virtual ~NetworkLinks() = default;
    virtual std::string backendName() const = 0;
    /// Every usable link, one per IPv4 address of an Ethernet-class interface with a default
    /// route; the neighbour entry of its router only when `withNeighbours`.
    virtual std::vector<NetworkLinkFacts> links(bool withNeighbours) = 0;
    /// The router's MAC as the neighbour table holds it on `interface`; empty when unresolved.
    virtual std::string neighbourMAC(const std::string& address, const std::string& interface) = 0;
    /// Asks the system to resolve `address`: one empty UDP datagram to its port 9.
    virtual void nudge(const std::string& address) = 0;
    /// The names of the Wi-Fi (IEEE 802.11) interfaces.
    virtual std::vector<std::string> wifiInterfaces() = 0;
    /// The Wi-Fi network the interface has joined; empty when unknown.
    virtual std::string wifiName(const std::string& interface) = 0;
};

/// rtnetlink for links, addresses, routes and neighbours; /sys/class/net for the Wi-Fi flag;
/// NetworkManager over the system bus for the Wi-Fi name (none when it does not run).
std::unique_ptr<NetworkLinks> createNetworkLinks();

} // namespace kovra::platform
