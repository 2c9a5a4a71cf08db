#include "app/lock/trust_decision.h"

#include <cstdio>

namespace kovra {

namespace {

constexpr const char* kHotspotRange = "172.20.10.0/28";
constexpr const char* kTranslatedHotspotRange = "192.0.0.0/29";

std::vector<std::string> split(const std::string& text, char at, bool keepEmpty)
{
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
        if (c == at) {
            if (keepEmpty || !piece.empty())
                pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (keepEmpty || !piece.empty())
        pieces.push_back(piece);
    return pieces;
}

std::string joined(const std::vector<std::string>& pieces, const std::string& between)
{
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i)
        out += (i ? between : "") + pieces[i];
    return out;
}

// A decimal number up to `max`, leading zeros allowed.
std::optional<unsigned> decimal(const std::string& text, unsigned max)
{
    if (text.empty())
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + unsigned(c - '0');
        if (value > max)
            return std::nullopt;
    }
    return value <= max ? std::optional(value) : std::nullopt;
}

bool containsAddress(const std::string& cidr, const std::string& address)
{
    const auto value = KovraLockNet::ipv4(address);
    return value && KovraLockNet::cidrContains(cidr, *value);
}

bool holdsMAC(const KovraLockTrustedNetwork& network, const std::string& mac)
{
    for (const auto& stored : network.gatewayMACs)
        if (KovraLockNet::normalizeMAC(stored) == mac)
            return true;
    return false;
}

const std::string* firstSubnetHolding(const KovraLockTrustedNetwork& network, uint32_t address)
{
    for (const auto& subnet : network.subnets)
        if (KovraLockNet::cidrContains(subnet, address))
            return &subnet;
    return nullptr;
}

} // namespace

std::string KovraLockTrust::summary() const
{
    return trusted ? "trusted (" + name + ": " + why + ")" : "not trusted (" + why + ")";
}

std::string KovraLockNet::normalizeMAC(const std::string& text)
{
    std::string lower;
    for (char c : text)
        lower += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const auto pieces = split(lower, ':', true);
    if (pieces.size() != 6)
        return {};
    std::string out;
    for (const auto& piece : pieces) {
        if (piece.empty() || piece.size() > 2)
            return {};
        unsigned byte = 0;
        for (char c : piece) {
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0)
                return {};
            byte = byte * 16 + unsigned(digit);
        }
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        out += (out.empty() ? "" : ":") + std::string(hex);
    }
    if (out == "00:00:00:00:00:00" || out == "ff:ff:ff:ff:ff:ff")
        return {};
    return out;
}

std::optional<uint32_t> KovraLockNet::ipv4(const std::string& text)
{
    const auto pieces = split(text, '.', false);
    if (pieces.size() != 4)
        return std::nullopt;
    uint32_t value = 0;
    for (const auto& piece : pieces) {
        const auto byte = decimal(piece, 255);
        if (!byte)
            return std::nullopt;
        value = (value << 8) | *byte;
    }
    return value;
}

bool KovraLockNet::cidrContains(const std::string& cidr, uint32_t address)
{
    const auto pieces = split(cidr, '/', false);
    if (pieces.size() != 2)
        return false;
    const auto base = ipv4(pieces[0]);
    const auto prefix = decimal(pieces[1], 32);
    if (!base || !prefix)
        return false;
    if (*prefix == 0)
        return true;
    const uint32_t mask = *prefix == 32 ? 0xffffffffu : ~(0xffffffffu >> *prefix);
    return ((address ^ *base) & mask) == 0;
}

std::optional<std::string> KovraLockNet::subnetFor(const std::string& address)
{
    const auto value = ipv4(address);
    if (!value)
        return std::nullopt;
    if (cidrContains(kHotspotRange, *value))
        return kHotspotRange;
    if (cidrContains(kTranslatedHotspotRange, *value))
        return kTranslatedHotspotRange;
    return std::to_string(*value >> 24) + "." + std::to_string((*value >> 16) & 0xff) + "."
        + std::to_string((*value >> 8) & 0xff) + ".0/24";
}

std::optional<KovraLockTrustedNetwork> KovraLockNet::entry(
    const KovraLockLink& link, const std::optional<std::string>& name)
{
    const std::string mac = normalizeMAC(link.gatewayMAC);
    if (mac.empty())
        return std::nullopt;
    const auto subnet = subnetFor(link.address);
    if (!subnet)
        return std::nullopt;
    const bool hotspot = containsAddress(kHotspotRange, link.address)
        || containsAddress(kTranslatedHotspotRange, link.address);
    KovraLockTrustedNetwork network;
    if (hotspot) {
        network.kind = "hotspot";
        network.subnets = { kHotspotRange, kTranslatedHotspotRange };
    } else {
        network.kind = link.wifi ? "wifi" : "wired";
        network.subnets = { *subnet };
    }
    if (name)
        network.name = *name;
    else if (!link.ssid.empty())
        network.name = link.ssid;
    else if (hotspot)
        network.name = "iPhone hotspot";
    else
        network.name = (link.wifi ? "Wi-Fi " : "Wired ") + *subnet;
    std::string bare;
    for (char c : mac)
        if (c != ':')
            bare += c;
    network.id = "n" + bare.substr(bare.size() - 12);
    network.gatewayMACs = { mac };
    if (!link.ssid.empty())
        network.ssid = link.ssid;
    return network;
}

KovraLockTrust KovraLockNet::decide(
    const std::optional<KovraLockNetReading>& reading, const std::vector<KovraLockTrustedNetwork>& networks)
{
    if (!reading)
        return KovraLockTrust::no("the network could not be read");
    if (!reading->usable || reading->links.empty())
        return KovraLockTrust::no("no network");
    if (reading->settledFor < 5) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.0f", reading->settledFor);
        return KovraLockTrust::no(
            std::string("the network changed ") + seconds + " s ago and is still settling");
    }
    std::vector<std::string> names;
    std::vector<std::string> details;
    for (const auto& link : reading->links) {
        const std::string prefix = link.interface + ": ";
        const std::string mac = normalizeMAC(link.gatewayMAC);
        if (mac.empty())
            return KovraLockTrust::no(prefix + "the router at " + link.gateway + " could not be identified");
        const auto address = ipv4(link.address);
        if (!address)
            return KovraLockTrust::no(prefix + "unreadable address " + link.address);
        const KovraLockTrustedNetwork* matched = nullptr;
        const std::string* subnet = nullptr;
        for (const auto& network : networks) {
            if (!holdsMAC(network, mac))
                continue;
            const std::string* holding = firstSubnetHolding(network, *address);
            if (!holding)
                continue;
            if (network.ssid && !network.ssid->empty() && !link.ssid.empty() && *network.ssid != link.ssid)
                continue;
            matched = &network;
            subnet = holding;
            break;
        }
        if (!matched) {
            for (const auto& network : networks) {
                if (!holdsMAC(network, mac))
                    continue;
                if (firstSubnetHolding(network, *address))
                    return KovraLockTrust::no(
                        prefix + "router of " + network.name + " but the network name is different");
                return KovraLockTrust::no(prefix + "router of " + network.name + " but address "
                    + link.address + " is outside " + joined(network.subnets, ", "));
            }
            if (!link.ssid.empty()) {
                for (const auto& network : networks) {
                    if (network.ssid && *network.ssid == link.ssid)
                        return KovraLockTrust::no(prefix + "named like " + network.name
                            + " but behind a different router (" + mac + ")");
                }
            }
            return KovraLockTrust::no(
                prefix + link.address + " behind router " + mac + " is not a trusted network");
        }
        names.push_back(matched->name);
        details.push_back(link.interface + " " + link.address + " in " + *subnet + ", router " + mac);
    }
    return KovraLockTrust::yes(joined(names, " + "), joined(details, "; "));
}

} // namespace kovra
