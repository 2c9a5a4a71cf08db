// Linux network links: one rtnetlink dump each of links, IPv4 addresses, IPv4 routes and IPv4
// neighbours per reading, on a socket opened for that reading only.
#include "platform/network_links.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kovra::platform {

namespace {

constexpr int kMaxMessages = 65536; // per dump: bounds a reading even on a huge table

std::string ipText(const void* data)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, data, text, sizeof text);
    return text;
}

std::string macText(const unsigned char* bytes, size_t length)
{
    if (length != 6)
        return {};
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
        bytes[4], bytes[5]);
    return text;
}

// One request and its whole multi-part answer on a fresh socket; false when the socket or a
// read failed. Each message is handed to `each`.
bool dump(uint16_t type, unsigned char family, const std::function<void(const nlmsghdr*)>& each)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    timeval timeout { 1, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request {};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.rtgen_family = family;
    if (::send(fd, &request, sizeof request, 0) < 0) {
        ::close(fd);
        return false;
    }
    alignas(nlmsghdr) char buffer[32768];
    bool ok = false;
    int seen = 0;
    for (bool done = false; !done && seen < kMaxMessages;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        auto length = static_cast<unsigned>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
            if (++seen > kMaxMessages || h->nlmsg_type == NLMSG_DONE) {
                done = true;
                ok = h->nlmsg_type == NLMSG_DONE;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            each(h);
        }
    }
    ::close(fd);
    return ok;
}

template <typename Body> void attributes(const nlmsghdr* h, const std::function<void(const rtattr*)>& each)
{
    const auto* body = static_cast<const Body*>(NLMSG_DATA(h));
    int length = int(h->nlmsg_len) - int(NLMSG_LENGTH(sizeof(Body)));
    for (auto* a
         = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(body) + NLMSG_ALIGN(sizeof(Body)));
         RTA_OK(a, length); a = RTA_NEXT(a, length))
        each(a);
}

struct Link {
    std::string name;
    bool ethernetClass = false;
};

// Link kinds that are not a network of their own: bridges and bonds carry others' traffic,
// tunnels and overlays lead somewhere else.
bool skippedKind(const std::string& kind)
{
    static const std::set<std::string> skipped { "bridge", "bond", "team", "tun", "wireguard", "vxlan",
        "geneve", "gre", "gretap", "ipip", "sit", "dummy", "vrf", "macvtap", "ipvlan", "ifb" };
    return skipped.count(kind) > 0;
}

std::map<int, Link> readLinks()
{
    std::map<int, Link> links;
    dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWLINK)
            return;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        Link link;
        std::string kind;
        attributes<ifinfomsg>(h, [&](const rtattr* a) {
            if (a->rta_type == IFLA_IFNAME)
                link.name.assign(static_cast<const char*>(RTA_DATA(a)),
                    strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
            if (a->rta_type == IFLA_LINKINFO) {
                int length = int(RTA_PAYLOAD(a));
                for (auto* n = static_cast<const rtattr*>(RTA_DATA(a)); RTA_OK(n, length);
                     n = RTA_NEXT(n, length))
                    if (n->rta_type == IFLA_INFO_KIND)
                        kind.assign(static_cast<const char*>(RTA_DATA(n)),
                            strnlen(static_cast<const char*>(RTA_DATA(n)), RTA_PAYLOAD(n)));
            }
        });
        link.ethernetClass = info->ifi_type == ARPHRD_ETHER && (info->ifi_flags & IFF_UP)
            && (info->ifi_flags & IFF_LOOPBACK) == 0 && !skippedKind(kind);
        links[info->ifi_index] = link;
    });
    return links;
}

std::map<int, std::vector<std::string>> readAddresses()
{
    std::map<int, std::vector<std::string>> byLink;
    dump(RTM_GETADDR, AF_INET, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWADDR)
            return;
        const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        std::optional<std::string> local, address;
        attributes<ifaddrmsg>(h, [&](const rtattr* a) {
            if (RTA_PAYLOAD(a) != 4)
                return;
            if (a->rta_type == IFA_LOCAL)
                local = ipText(RTA_DATA(a));
            if (a->rta_type == IFA_ADDRESS)
                address = ipText(RTA_DATA(a));
        });
        if (local || address)
            byLink[int(info->ifa_index)].push_back(local.value_or(*address));
    });
    return byLink;
}

// The default router of each link: the main table's default route with the lowest metric.
std::map<int, std::string> readRouters()
{
    std::map<int, std::pair<uint32_t, std::string>> best;
    dump(RTM_GETROUTE, AF_INET, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWROUTE)
            return;
        const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(h));
        if (info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST)
            return;
        uint32_t table = info->rtm_table, metric = 0;
        int oif = 0;
        std::optional<std::string> gateway;
        attributes<rtmsg>(h, [&](const rtattr* a) {
            if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) == 4)
                std::memcpy(&table, RTA_DATA(a), 4);
            if (a->rta_type == RTA_PRIORITY && RTA_PAYLOAD(a) == 4)
                std::memcpy(&metric, RTA_DATA(a), 4);
            if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) == 4)
                std::memcpy(&oif, RTA_DATA(a), 4);
            if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == 4)
                gateway = ipText(RTA_DATA(a));
        });
        if (table != RT_TABLE_MAIN || !gateway || oif == 0)
            return;
        if (auto it = best.find(oif); it == best.end() || metric < it->second.first)
            best[oif] = { metric, *gateway };
    });
    std::map<int, std::string> routers;
    for (const auto& [link, route] : best)
        routers[link] = route.second;
    return routers;
}

// Resolved IPv4 neighbours: (link, address) → MAC. Entries still resolving or failed are
// left out, as are those without a hardware address.
std::map<std::pair<int, std::string>, std::string> readNeighbours()
{
    std::map<std::pair<int, std::string>, std::string> table;
    dump(RTM_GETNEIGH, AF_INET, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWNEIGH)
            return;
        const auto* info = static_cast<const ndmsg*>(NLMSG_DATA(h));
        if (info->ndm_state == NUD_NONE || (info->ndm_state & (NUD_INCOMPLETE | NUD_FAILED)))
            return;
        std::optional<std::string> address;
        std::string mac;
        attributes<ndmsg>(h, [&](const rtattr* a) {
            if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == 4)
                address = ipText(RTA_DATA(a));
            if (a->rta_type == NDA_LLADDR)
                mac = macText(static_cast<const unsigned char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
        });
        if (address && !mac.empty())
            table[{ info->ndm_ifindex, *address }] = mac;
    });
    return table;
}

QVariant property(const QString& path, const QString& interface, const QString& name)
{
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.NetworkManager"), path,
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << interface << name;
    const auto reply = QDBusConnection::systemBus().call(call, QDBus::Block, 1000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().first().value<QDBusVariant>().variant();
}

class NetlinkNetworkLinks : public NetworkLinks {
public:
    std::string backendName() const override { return "netlink"; }

    std::vector<NetworkLinkFacts> links(bool withNeighbours) override
    {
        const auto links = readLinks();
        const auto addresses = readAddresses();
        const auto routers = readRouters();
        const auto neighbours = withNeighbours ? readNeighbours() : decltype(readNeighbours()) {};
        std::vector<NetworkLinkFacts> out;
        for (const auto& [index, link] : links) {
            const auto router = routers.find(index);
            const auto owned = addresses.find(index);
            if (!link.ethernetClass || router == routers.end() || owned == addresses.end())
                continue;
            for (const auto& address : owned->second) {
                NetworkLinkFacts facts { link.name, address, router->second, {} };
                if (const auto mac = neighbours.find({ index, router->second }); mac != neighbours.end()) {
                    facts.ipv4["ARPResolvedIPAddress"] = router->second;
                    facts.ipv4["ARPResolvedHardwareAddress"] = mac->second;
                }
                out.push_back(std::move(facts));
            }
        }
        std::stable_sort(
            out.begin(), out.end(), [](const auto& a, const auto& b) { return a.interface < b.interface; });
        return out;
    }

    std::string neighbourMAC(const std::string& address, const std::string& interface) override
    {
        int index = 0;
        for (const auto& [i, link] : readLinks())
            if (link.name == interface)
                index = i;
        const auto table = readNeighbours();
        const auto found = table.find({ index, address });
        return found == table.end() ? std::string() : found->second;
    }

    void nudge(const std::string& address) override
    {
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1)
            return;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        const char zero = 0;
        ::sendto(fd, &zero, 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ::close(fd);
    }

    std::vector<std::string> wifiInterfaces() override
    {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", error)) {
            std::error_code e2;
            if (std::filesystem::exists(entry.path() / "wireless", e2)
                || std::filesystem::exists(entry.path() / "phy80211", e2))
                names.push_back(entry.path().filename().string());
        }
        return names;
    }

    std::string wifiName(const std::string& interface) override
    {
        auto bus = QDBusConnection::systemBus();
        if (!bus.isConnected() || !bus.interface()
            || !bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.NetworkManager")))
            return {};
        auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.NetworkManager"),
            QStringLiteral("/org/freedesktop/NetworkManager"),
            QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("GetDeviceByIpIface"));
        call << QString::fromStdString(interface);
        const auto reply = bus.call(call, QDBus::Block, 1000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        const QString device = reply.arguments().first().value<QDBusObjectPath>().path();
        const QString point
            = property(device, QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless"),
                QStringLiteral("ActiveAccessPoint"))
                  .value<QDBusObjectPath>()
                  .path();
        if (point.isEmpty() || point == QStringLiteral("/"))
            return {};
        const QByteArray ssid = property(
            point, QStringLiteral("org.freedesktop.NetworkManager.AccessPoint"), QStringLiteral("Ssid"))
                                    .toByteArray();
        return QString::fromUtf8(ssid).toStdString();
    }
};

} // namespace

std::unique_ptr<NetworkLinks> createNetworkLinks()
{
    return std::make_unique<NetlinkNetworkLinks>();
}

} // namespace kovra::platform
