// Linux path monitor: the path is read from /proc/net/route and /sys/class/net,
// changes arrive on a netlink route socket watched by a QSocketNotifier.
#include "platform/path_monitor.h"

#include <QSocketNotifier>

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace kovra::platform {

namespace {
constexpr int kMaxLines = 4096;
constexpr int kMaxDrainReads = 256;

std::optional<std::string> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string trimmed(std::string text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool safeName(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

struct DefaultRoute {
    std::string interface;
    std::string gateway;
    long metric = 0;
};

// "0101A8C0" (little-endian hex in /proc/net/route) -> "192.168.1.1".
std::string gatewayText(const std::string& hex)
{
    std::uint32_t value = 0;
    std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    in_addr address {};
    address.s_addr = value; // the file holds the address in network order as printed by the kernel
    char buffer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, buffer, sizeof buffer);
    return buffer;
}

class LinuxPathMonitor final : public PathMonitor {
public:
    explicit LinuxPathMonitor(std::filesystem::path root)
        : m_root(std::move(root))
    {
    }
    ~LinuxPathMonitor() override { cancel(); }

    NetworkPath currentPath() const override { return readPath(); }

    void start(Handler handler) override
    {
        cancel();
        m_handler = std::move(handler);
        m_socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (m_socket >= 0) {
            sockaddr_nl address {};
            address.nl_family = AF_NETLINK;
            address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR;
            if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                m_notifier = std::make_unique<QSocketNotifier>(m_socket, QSocketNotifier::Read);
                QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                    [this] { onActivity(); });
            } else {
                ::close(m_socket);
                m_socket = -1;
            }
        }
        if (m_handler)
            m_handler(readPath());
    }

    void cancel() override
    {
        m_notifier.reset();
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
        m_handler = nullptr;
    }

    std::optional<std::string> ipv4Address(const std::string& name) const override
    {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0)
            return std::nullopt;
        std::optional<std::string> result;
        for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name
                || name != entry->ifa_name)
                continue;
            char host[1025] = {};
            if (::getnameinfo(
                    entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST)
                == 0)
                result = host;
        }
        ::freeifaddrs(list);
        return result;
    }

private:
    void onActivity()
    {
        char buffer[8192];
        for (int i = 0; i < kMaxDrainReads; ++i) {
            if (::recv(m_socket, buffer, sizeof buffer, MSG_DONTWAIT) <= 0)
                break;
        }
        if (m_handler)
            m_handler(readPath());
    }

    NetworkInterfaceType typeOf(const std::string& name) const
    {
        const auto device = m_root / "sys/class/net" / name;
        const auto uevent = readFile(device / "uevent").value_or("");
        if (std::filesystem::exists(device / "wireless") || uevent.find("DEVTYPE=wlan") != std::string::npos)
            return NetworkInterfaceType::wifi;
        if (uevent.find("DEVTYPE=wwan") != std::string::npos)
            return NetworkInterfaceType::cellular;
        const auto type = trimmed(readFile(device / "type").value_or(""));
        if (type == "772" || name == "lo")
            return NetworkInterfaceType::loopback;
        if (type == "1")
            return NetworkInterfaceType::wired;
        return NetworkInterfaceType::other;
    }

    bool isUp(const std::string& name) const
    {
        const auto device = m_root / "sys/class/net" / name;
        const auto operstate = trimmed(readFile(device / "operstate").value_or(""));
        if (operstate == "up")
            return true;
        // Virtual links (loopback, tunnels) report "unknown" while working; trust the flags then.
        if (operstate == "unknown") {
            unsigned flags = 0;
            const auto text = trimmed(readFile(device / "flags").value_or("0x0"));
            const auto start = text.rfind("0x", 0) == 0 ? 2 : 0;
            std::from_chars(text.data() + start, text.data() + text.size(), flags, 16);
            return (flags & IFF_UP) != 0;
        }
        return false;
    }

    int indexOf(const std::string& name) const
    {
        const auto text = trimmed(readFile(m_root / "sys/class/net" / name / "ifindex").value_or("0"));
        int index = 0;
        std::from_chars(text.data(), text.data() + text.size(), index);
        return index;
    }

    std::vector<DefaultRoute> defaultRoutes() const
    {
        std::vector<DefaultRoute> routes;
        std::istringstream lines(readFile(m_root / "proc/net/route").value_or(""));
        std::string line;
        std::getline(lines, line); // header
        for (int guard = 0; guard < kMaxLines && std::getline(lines, line); ++guard) {
            std::istringstream fields(line);
            std::string name, destination, gateway, flagsText, refCount, use, metricText, mask;
            if (!(fields >> name >> destination >> gateway >> flagsText >> refCount >> use >> metricText
                    >> mask))
                continue;
            unsigned flags = 0;
            std::from_chars(flagsText.data(), flagsText.data() + flagsText.size(), flags, 16);
            if (destination != "00000000" || mask != "00000000" || (flags & 0x1U) == 0 || !safeName(name))
                continue;
            long metric = 0;
            std::from_chars(metricText.data(), metricText.data() + metricText.size(), metric);
            routes.push_back({ name, gatewayText(gateway), metric });
        }
        std::stable_sort(
            routes.begin(), routes.end(), [](const auto& a, const auto& b) { return a.metric < b.metric; });
        return routes;
    }

    NetworkPath readPath() const
    {
        NetworkPath path;
        std::vector<std::string> names;
        for (const auto& route : defaultRoutes()) {
            if (!isUp(route.interface))
                continue;
            if (std::find(names.begin(), names.end(), route.interface) == names.end())
                names.push_back(route.interface);
            const auto type = typeOf(route.interface);
            if (!path.usesInterfaceType(type))
                path.usedInterfaceTypes.push_back(type);
            if (route.gateway != "0.0.0.0")
                path.gateways.push_back(route.gateway);
        }
        path.status = names.empty() ? PathStatus::unsatisfied : PathStatus::satisfied;
        std::vector<std::string> others;
        std::error_code error;
        int guard = 0;
        for (const auto& entry : std::filesystem::directory_iterator(m_root / "sys/class/net", error)) {
            if (++guard > kMaxLines)
                break;
            const std::string name = entry.path().filename().string();
            if (safeName(name) && isUp(name) && std::find(names.begin(), names.end(), name) == names.end())
                others.push_back(name);
        }
        std::sort(others.begin(), others.end());
        names.insert(names.end(), others.begin(), others.end());
        for (const auto& name : names)
            path.availableInterfaces.push_back({ name, typeOf(name), indexOf(name) });
        return path;
    }

    std::filesystem::path m_root;
    Handler m_handler;
    int m_socket = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
} // namespace

std::unique_ptr<PathMonitor> createLinuxPathMonitor(const std::string& root)
{
    return std::make_unique<LinuxPathMonitor>(root);
}

} // namespace kovra::platform
