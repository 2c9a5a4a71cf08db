// Which of this machine's addresses the host advertises on the LAN, whether the LAN leg can be
// served, and when a changed address calls for a LAN repair: pure decisions over the interface list.
#pragma once

#include "app/host/host_network.h"

#include <optional>
#include <string>
#include <vector>

namespace kovra {

/// The rank of an interface in the LAN address choice (lower first), or none when its addresses
/// are never advertised: wired ("en*", "eth*") 0, wireless ("wl*") 1, anything else 5; container,
/// bridge, virtual-machine and tunnel interfaces are dropped.
std::optional<int> lanInterfaceRank(const std::string& interfaceName);

/// A private IPv4 address of the kinds the LAN leg serves: 10/8, 172.16/12 and 192.168/16.
bool isLanCandidateAddress(const std::string& address);

/// An address inside 100.64.0.0/10 (the private overlay network).
bool isOverlayAddress(const std::string& address);

struct LanAddressChoice {
    std::vector<std::string> lanIPs; ///< usable LAN addresses, best first (first = the LAN address)
    std::optional<std::string> overlayIP; ///< the last overlay address listed
    std::optional<std::string> lanIP() const
    {
        return lanIPs.empty() ? std::nullopt : std::optional<std::string>(lanIPs.front());
    }
};

/// Ranks the interface list (in enumeration order): loopback skipped, overlay addresses set
/// apart, only private LAN addresses on ranked interfaces kept, equal ranks in list order.
LanAddressChoice chooseLanAddresses(const std::vector<InterfaceAddress>& interfaces);

/// Whether a LAN viewer's token may be minted now, and why (the gateway shows the why).
struct LanServableFacts {
    bool lanEnabled = false;
    bool hasLanIP = false;
    bool onDemandServer = false; ///< lazy local server, or battery dormancy
    bool serverRunning = false; ///< launched on a node address and still running
};
std::pair<bool, std::string> lanLegServable(const LanServableFacts& facts);

/// The drift check with a server launched on a node address: whether the LAN leg must move to
/// the new address. `secondsSinceLastHeal` spaces the repairs (more than 15 s).
/// With no LAN address left for more than 15 s, the LAN side on a LAN node goes down (a loopback
/// node never does): a host without an address serves no LAN, as one started without.
struct IpDriftFacts {
    std::string nodeIP;
    std::optional<std::string> lanIP;
    std::vector<std::string> localLANIPs;
    double secondsSinceLastHeal = 0;
    double secondsWithoutLanIP = 0; ///< since the last LAN address went (0 while one is held)
};
struct IpDriftVerdict {
    bool restartLan = false;
    bool nodeVanished = false;
    bool takeLanDown = false;
};
IpDriftVerdict checkIpDrift(const IpDriftFacts& facts);

/// The drift check with no server launched on a LAN address: whether the LAN side comes up on
/// the LAN address now, or why it holds (tests in this order: not started, toggle off, already up
/// on that address, no address, a restart in flight, within 15 s of the last heal).
struct LanReturnGate {
    struct Facts {
        bool lanEnabled = false;
        std::optional<std::string> lanIP;
        bool lanLegPresent = false; ///< the LAN side was brought up on `lanIP` already
        bool started = false; ///< hosting started (its heal watchdog runs)
        bool restarting = false;
        double secondsSinceLastHeal = 0;
    };
    /// Bring the LAN leg up on `bringUpOn`, or hold for `holdReason`.
    struct Move {
        std::optional<std::string> bringUpOn;
        std::string holdReason;
    };
    static Move step(const Facts& facts);
};

} // namespace kovra
