// The local IPv4 interfaces (getifaddrs) and one TCP connect probe that may be bound to an
// interface; the host gateway and the viewer's path probes use them.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

enum class InterfaceMedium { wired, wifi, unknown };

/// One IPv4 address of a local interface that is up (loopback excluded).
struct Ipv4Interface {
    std::string name; // kernel name, e.g. "eth0", "bridge0"
    std::string displayName;
    InterfaceMedium medium = InterfaceMedium::unknown;
    uint32_t address = 0; // host byte order
    uint32_t netmask = 0;
    bool pointToPoint = false; // a tunnel's link (IFF_POINTOPOINT): its peers are not neighbours on a LAN
    bool operator==(const Ipv4Interface&) const = default;
};

/// The system's IPv4 interface addresses in getifaddrs order. Wireless interfaces (a "wireless"
/// or "phy80211" entry under /sys/class/net/<name>) are wifi, every other one is wired.
std::vector<Ipv4Interface> ipv4Interfaces();

/// The interface the kernel's route to `address` (an IPv4 literal) leaves by, found by the source
/// address a connected UDP socket is given (nothing is sent); none without a route.
std::optional<Ipv4Interface> routeInterfaceTo(const std::string& address);

/// The medium of an interface for peer paths, read under `root`/sys/class/net/<name>: wireless is
/// wifi; a physical Ethernet port, or a bridge with at least one physical port, is wired; anything
/// virtual (veth, tun, wg0, a bridge of virtual ports such as docker0 or virbr0) has none.
std::optional<InterfaceMedium> pathMediumOf(const std::string& name, const std::string& root = "/");
/// The driver of the interface's device: the last part of where `root`/sys/class/net/<name>/device/driver
/// points ("thunderbolt-net", "virtio_net"); none for an interface without a device (bridges, veth).
std::optional<std::string> interfaceDriver(const std::string& name, const std::string& root = "/");
/// ipv4Interfaces() for peer paths: interfaces with a path medium, plus those `named` (name →
/// medium, which wins over what sysfs says); display names "Wi-Fi", "Ethernet" or "Bridge".
std::vector<Ipv4Interface> pathInterfaces(
    const std::map<std::string, InterfaceMedium>& named, const std::string& root = "/");

/// Dotted-quad text of a host-order IPv4 value, and back (none for anything else).
std::string ipv4Text(uint32_t address);
std::optional<uint32_t> parseIpv4(const std::string& text);

/// The outcome of one probe: the round-trip time when the connect completed, and why not.
struct ProbeOutcome {
    std::optional<double> rttMs;
    std::string why;
};

/// One non-blocking TCP connect to `address` (an IPv4 or IPv6 literal):`port`, bound to interface
/// `boundTo` when not empty (SO_BINDTODEVICE), given up after `timeoutMs`. `done` is called once on the
/// calling thread's loop (never from inside this call); nothing is called when `context` goes first.
void probeTcpOnce(const std::string& address, uint16_t port, const std::string& boundTo, int timeoutMs,
    QObject* context, std::function<void(ProbeOutcome)> done);

} // namespace kovra::platform
