#include "app/viewer/cable/cable_display_rules.h"

#include "cable/cable_interface.h"
#include "cable/cable_sealing.h"
#include "cable/cable_wire.h"
#include "platform/defaults.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <ifaddrs.h>
#include <net/if.h>

namespace kovra::viewer::cablerules {

std::optional<Offer> usableOffer(const nlohmann::json& message, bool hostAddressKnown, bool asked)
{
    if (!hostAddressKnown || !asked || !message.is_object())
        return std::nullopt;
    const auto port = message.find("port");
    const auto key = message.find("key");
    const auto version = message.find("v");
    if (port == message.end() || !port->is_number_integer() || key == message.end() || !key->is_string()
        || version == message.end() || !version->is_number_integer())
        return std::nullopt;
    const auto p = port->get<int64_t>();
    if (p < 1 || p > 65535 || version->get<int64_t>() != int64_t(cable::cableProtocolVersion))
        return std::nullopt;
    auto secret = cable::CableKeys::secretFromHex(key->get<std::string>());
    if (!secret)
        return std::nullopt;
    return Offer { uint16_t(p), key->get<std::string>(), std::move(*secret) };
}

Refusal refusal(const nlohmann::json& message)
{
    Refusal r;
    r.reason = "unknown";
    if (message.is_object()) {
        if (auto it = message.find("reason"); it != message.end() && it->is_string())
            r.reason = it->get<std::string>();
        if (auto it = message.find("message"); it != message.end() && it->is_string())
            r.message = it->get<std::string>();
    }
    if (r.reason == "os" || r.reason == "version") {
        r.giveUp = true;
        return r;
    }
    r.hold = r.reason == "ended" ? 1 : r.reason == "leg" ? 30 : 5;
    r.tearDown = r.reason == "ended";
    return r;
}

double holdAfterStreamEnd(int shortLived)
{
    return shortLived < 2 ? 1 : shortLived == 2 ? 5 : 30;
}

double holdAfterNoFrame(int shortLived)
{
    return shortLived < 2 ? 2 : 30;
}

FirstFrame firstFrameStep(uint64_t frames, double sinceStart)
{
    if (frames > 0)
        return FirstFrame::live;
    return sinceStart > kFirstFrameSeconds ? FirstFrame::timedOut : FirstFrame::wait;
}

std::vector<NetAddress> systemAddresses()
{
    std::vector<NetAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name)
            continue;
        NetAddress n;
        n.name = a->ifa_name;
        n.address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        if (a->ifa_netmask)
            n.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
        n.up = (a->ifa_flags & IFF_UP) != 0;
        out.push_back(std::move(n));
    }
    ::freeifaddrs(list);
    return out;
}

std::optional<LocalLink> localLink(const std::string& host, const std::vector<NetAddress>& addresses)
{
    in_addr parsed {};
    if (::inet_pton(AF_INET, host.c_str(), &parsed) != 1)
        return std::nullopt;
    const uint32_t target = ntohl(parsed.s_addr);
    // A host on this very machine (loopback) shares our own address; anywhere else an address of
    // ours is not the host's side of a link.
    const bool loopback = (target >> 24) == 127;
    std::optional<LocalLink> first;
    for (const auto& a : addresses) {
        if (a.netmask == 0 || !a.up || (a.address == target && !loopback)
            || ((a.address ^ target) & a.netmask) != 0)
            continue;
        in_addr mine { htonl(a.address) };
        char text[INET_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET, &mine, text, sizeof text))
            continue;
        LocalLink link { text, a.name };
        if (cable::isCableInterface(a.name))
            return link;
        if (!first)
            first = std::move(link);
    }
    return first;
}

Switches Switches::read(const platform::Defaults& settings)
{
    Switches s;
    s.enabled = settings.boolValue(kEnabledKey);
    s.immediate = settings.boolValue("cable_display_immediate");
    s.drawables = settings.integer("cable_display_drawables") == 3 ? 3 : 2;
    s.link = settings.boolValue("cable_display_link");
    s.linkLatency = settings.doubleValue("cable_display_link_latency");
    s.trace = settings.boolValue(kTraceKey);
    s.traceSweep = s.trace && settings.boolValue("cable_display_trace_sweep");
    return s;
}

} // namespace kovra::viewer::cablerules
