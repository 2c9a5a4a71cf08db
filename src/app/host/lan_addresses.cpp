#include "app/host/lan_addresses.h"

#include "cable/cable_interface.h"
#include "platform/network_interfaces.h"

#include <algorithm>

namespace kovra {

namespace {

bool interfaceHasPrefix(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

} // namespace

std::optional<int> lanInterfaceRank(const std::string& name)
{
    // Virtual interfaces first: "veth…" and "wg…" would otherwise pass as wired or wireless.
    // "bridge…" stays out as it always has (virtual-machine bridges such as "bridge100").
    static const char* const dropped[] = { "docker", "br-", "virbr", "veth", "tun", "tap", "wg", "vmnet",
        "vmenet", "utun", "awdl", "llw", "lxc", "lxd", "cni", "flannel", "podman", "zt", "bridge" };
    for (const char* prefix : dropped)
        if (interfaceHasPrefix(name, prefix))
            return std::nullopt;
    if (cable::isCableInterface(name)) // the cable is its own leg
        return std::nullopt;
    if (interfaceHasPrefix(name, "en") || interfaceHasPrefix(name, "eth"))
        return 0;
    if (interfaceHasPrefix(name, "wl"))
        return 1;
    return 5;
}

bool isLanCandidateAddress(const std::string& address)
{
    const auto value = platform::parseIpv4(address);
    if (!value)
        return false;
    const uint32_t a = *value;
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

bool isOverlayAddress(const std::string& address)
{
    const auto value = platform::parseIpv4(address);
    return value && (*value >> 24) == 100 && ((*value >> 16) & 0xff) >= 64 && ((*value >> 16) & 0xff) <= 127;
}

LanAddressChoice chooseLanAddresses(const std::vector<InterfaceAddress>& interfaces)
{
    LanAddressChoice choice;
    struct Candidate {
        int rank;
        std::string address;
    };
    std::vector<Candidate> candidates;
    for (const InterfaceAddress& entry : interfaces) {
        if (entry.interface.empty() || !platform::parseIpv4(entry.address)
            || interfaceHasPrefix(entry.address, "127."))
            continue;
        if (isOverlayAddress(entry.address)) {
            choice.overlayIP = entry.address; // a later one replaces an earlier one
            continue;
        }
        if (!isLanCandidateAddress(entry.address))
            continue;
        if (const auto rank = lanInterfaceRank(entry.interface))
            candidates.push_back({ *rank, entry.address });
    }
    std::stable_sort(candidates.begin(), candidates.end(),
        [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
    for (Candidate& c : candidates)
        choice.lanIPs.push_back(std::move(c.address));
    return choice;
}

std::pair<bool, std::string> lanLegServable(const LanServableFacts& facts)
{
    if (!facts.lanEnabled)
        return { false, "the LAN toggle is off" };
    if (!facts.hasLanIP)
        return { false, "this computer holds no LAN address" };
    if (facts.onDemandServer)
        return { true, "lazy local server: the mint wakes it" };
    if (facts.serverRunning)
        return { true, "LAN server running" };
    return { false,
        "the LAN server is not running (it comes back by itself; until then the viewer rides the rail or the "
        "relay)" };
}

IpDriftVerdict checkIpDrift(const IpDriftFacts& facts)
{
    IpDriftVerdict verdict;
    const bool held = facts.nodeIP == "127.0.0.1"
        || std::find(facts.localLANIPs.begin(), facts.localLANIPs.end(), facts.nodeIP)
            != facts.localLANIPs.end();
    if (facts.secondsSinceLastHeal <= 15)
        return verdict;
    if (!facts.lanIP) {
        verdict.takeLanDown = !held && facts.secondsWithoutLanIP > 15;
        return verdict;
    }
    if (*facts.lanIP == facts.nodeIP && held)
        return verdict;
    verdict.restartLan = true;
    verdict.nodeVanished = !held;
    return verdict;
}

LanReturnGate::Move LanReturnGate::step(const Facts& facts)
{
    if (!facts.started)
        return { std::nullopt, "host not started" };
    if (!facts.lanEnabled)
        return { std::nullopt, "LAN toggle off" };
    if (facts.lanLegPresent)
        return { std::nullopt, "LAN leg present; the drift check owns it" };
    if (!facts.lanIP)
        return { std::nullopt, "no LAN address yet" };
    if (facts.restarting)
        return { std::nullopt, "restart in flight" };
    // Strictly more than 15 s; a time that is not a number throttles too.
    if (!(facts.secondsSinceLastHeal > 15))
        return { std::nullopt, "throttled" };
    return { facts.lanIP, "" };
}

} // namespace kovra
