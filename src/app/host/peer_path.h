// Local IPv4 interfaces as the address rules see them, which one reaches a peer, and one TCP
// probe bound to an interface, awaited on the main loop.
#pragma once

#include "platform/network_interfaces.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace kovra {

using PathMedium = platform::InterfaceMedium;
using LocalInterface = platform::Ipv4Interface;

namespace PeerPath {

/// The interface list the rules below read (getifaddrs).
std::vector<LocalInterface> localInterfaces();
/// Among interfaces with a non-zero netmask whose subnet holds `peer`, the one with the longest
/// netmask (the first of equal ones); none when `peer` is not a non-zero IPv4 address.
std::optional<LocalInterface> localInterface(
    const std::string& peer, const std::vector<LocalInterface>& interfaces);
/// The first wired cable interface (cable_interface.h) with a non-zero netmask whose subnet holds `peer`.
std::optional<LocalInterface> cableInterface(
    const std::string& peer, const std::vector<LocalInterface>& interfaces);
/// One TCP connect to `address`:`port` bound to `boundTo` (empty: routing decides), up to `timeoutMs`.
QCoro::Task<platform::ProbeOutcome> probeOnceRaw(
    std::string address, uint16_t port, std::string boundTo, int timeoutMs);

/// This Mac's rail address: "10.77.0.5" when held, else the first held address in 10.77.0.*.
std::optional<std::string> railAddress(const std::vector<LocalInterface>& interfaces);
/// Whether `peer` may be served as a rail peer: an address in 10.77.0.* that no directly attached
/// LAN holds. A network that happens to be numbered 10.77.0.* is not the tunnel: its neighbours
/// reach this Mac without passing through it, so they are no rail peers (only a point-to-point
/// link may hold them).
bool isRailPeer(const std::string& peer, const std::vector<LocalInterface>& interfaces);
/// The first private LAN address: 192.168/16, 10/8 or 172.16/12.
std::optional<std::string> primaryLanAddress(const std::vector<LocalInterface>& interfaces);

} // namespace PeerPath
} // namespace kovra
