// Whether this computer sits on a network the person trusts, and why: pure rules over one
// reading of the live links. A trusted network is its router's hardware address together with
// the address range, never a Wi-Fi name alone. Callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

/// A network the person trusts (stored in the lock policy).
struct KovraLockTrustedNetwork {
    std::string id; ///< "n" + the router MAC's last 12 hex digits for entries made from a link
    std::string name;
    std::string kind; ///< "wifi", "wired" or "hotspot"; informational
    std::vector<std::string> subnets; ///< IPv4 CIDR ranges
    std::vector<std::string> gatewayMACs; ///< canonical router MACs
    std::optional<std::string> ssid; ///< absent or empty: any Wi-Fi name will do
    bool operator==(const KovraLockTrustedNetwork&) const = default;
};

/// One live link: an Ethernet-class interface with an IPv4 address and a default router.
struct KovraLockLink {
    std::string interface;
    std::string address;
    std::string gateway;
    std::string gatewayMAC; ///< empty when none was read
    std::string ssid; ///< empty for wired links or when the system gives none
    bool wifi = false;
    bool operator==(const KovraLockLink&) const = default;
};

struct KovraLockNetReading {
    std::vector<KovraLockLink> links; ///< sorted by interface name
    bool usable = false; ///< the network path is satisfied
    double settledFor = 0; ///< seconds since the network last changed
};

/// The verdict: trusted (every link on a trusted network) or untrusted with its reason.
struct KovraLockTrust {
    bool trusted = false;
    std::string name; ///< trusted: the networks, " + " between links
    std::string why; ///< trusted: the evidence; untrusted: the reason
    static KovraLockTrust yes(std::string name, std::string why)
    {
        return { true, std::move(name), std::move(why) };
    }
    static KovraLockTrust no(std::string why) { return { false, {}, std::move(why) }; }
    /// "trusted (<name>: <why>)" or "not trusted (<why>)".
    std::string summary() const;
    bool operator==(const KovraLockTrust&) const = default;
};

namespace KovraLockNet {

/// "aa:bb:cc:00:11:22" from any 6-part hex form ("52:54:0:b:29:6" included); empty when
/// malformed, all zeros or broadcast.
std::string normalizeMAC(const std::string& text);
/// Dotted IPv4 text as a number (first octet in the top byte).
std::optional<uint32_t> ipv4(const std::string& text);
/// Whether `cidr` ("a.b.c.d/n") holds `address`; false for a malformed range.
bool cidrContains(const std::string& cidr, uint32_t address);
/// The range recorded for an address: the two hotspot ranges, else its /24.
std::optional<std::string> subnetFor(const std::string& address);
/// "Trust This Network" for a live link; none when its router cannot be identified.
std::optional<KovraLockTrustedNetwork> entry(
    const KovraLockLink& link, const std::optional<std::string>& name = std::nullopt);
/// The verdict for a reading (none: it could not be read) against the trusted networks.
KovraLockTrust decide(
    const std::optional<KovraLockNetReading>& reading, const std::vector<KovraLockTrustedNetwork>& networks);

} // namespace KovraLockNet

} // namespace kovra
