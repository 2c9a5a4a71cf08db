#include "app/host/peer_path.h"

#include "cable/cable_interface.h"
#include "parlane/support/continuation.h"

#include <QCoreApplication>
#include <QObject>

namespace kovra::PeerPath {
namespace {

bool holds(const LocalInterface& i, uint32_t peer)
{
    return i.netmask != 0 && (i.address & i.netmask) == (peer & i.netmask);
}

int maskBits(uint32_t mask)
{
    return __builtin_popcount(mask);
}

std::optional<uint32_t> peerAddress(const std::string& peer)
{
    auto ip = platform::parseIpv4(peer);
    if (!ip || *ip == 0)
        return std::nullopt;
    return ip;
}

} // namespace

std::vector<LocalInterface> localInterfaces()
{
    return platform::ipv4Interfaces();
}

std::optional<LocalInterface> localInterface(
    const std::string& peer, const std::vector<LocalInterface>& interfaces)
{
    const auto ip = peerAddress(peer);
    if (!ip)
        return std::nullopt;
    std::optional<LocalInterface> best;
    for (const auto& i : interfaces)
        if (holds(i, *ip) && (!best || maskBits(i.netmask) > maskBits(best->netmask)))
            best = i;
    return best;
}

std::optional<LocalInterface> cableInterface(
    const std::string& peer, const std::vector<LocalInterface>& interfaces)
{
    const auto ip = peerAddress(peer);
    if (!ip)
        return std::nullopt;
    for (const auto& i : interfaces)
        if (i.medium == PathMedium::wired && cable::isCableInterface(i.name) && holds(i, *ip))
            return i;
    return std::nullopt;
}

QCoro::Task<platform::ProbeOutcome> probeOnceRaw(
    std::string address, uint16_t port, std::string boundTo, int timeoutMs)
{
    QObject context;
    co_return co_await parlane::withContinuation<platform::ProbeOutcome>(
        [&](parlane::Continuation<platform::ProbeOutcome> c) {
            platform::probeTcpOnce(address, port, boundTo, timeoutMs, &context,
                [c](platform::ProbeOutcome outcome) { c.resume(outcome); });
        });
}

std::optional<std::string> railAddress(const std::vector<LocalInterface>& interfaces)
{
    std::optional<std::string> first;
    for (const auto& i : interfaces) {
        const std::string text = platform::ipv4Text(i.address);
        if (text == "10.77.0.5")
            return text;
        if (!first && text.rfind("10.77.0.", 0) == 0)
            first = text;
    }
    return first;
}

bool isRailPeer(const std::string& peer, const std::vector<LocalInterface>& interfaces)
{
    if (peer.rfind("10.77.0.", 0) != 0)
        return false;
    const auto attached = localInterface(peer, interfaces);
    return !attached || attached->pointToPoint;
}

std::optional<std::string> primaryLanAddress(const std::vector<LocalInterface>& interfaces)
{
    for (const auto& i : interfaces) {
        const uint32_t a = i.address;
        const bool private192 = (a >> 16) == ((192u << 8) | 168u);
        const bool private10 = (a >> 24) == 10u;
        const bool private172 = (a >> 20) == ((172u << 4) | 1u); // 172.16.0.0/12
        if (private192 || private10 || private172)
            return platform::ipv4Text(a);
    }
    return std::nullopt;
}

} // namespace kovra::PeerPath
