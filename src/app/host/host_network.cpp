#include "app/host/host_network.h"

#include "platform/process_table.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kovra {

namespace {

constexpr const char* kRailPrefix = "10.77.0.";
constexpr const char* kEngineRail = "10.77.0.5";

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// A blocking connect bounded by a short poll: loopback answers at once or refuses.
bool acceptsConnection(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd p { fd, POLLOUT, 0 };
        if (::poll(&p, 1, 1000) == 1) {
            int error = 0;
            socklen_t length = sizeof error;
            connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    ::close(fd);
    return connected;
}

} // namespace

std::optional<std::vector<InterfaceAddress>> ipv4Interfaces()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr)
            out.push_back({ i->ifa_name ? i->ifa_name : "", text });
    }
    ::freeifaddrs(list);
    return out;
}

bool hostHoldsIPv4(const std::string& address)
{
    const auto interfaces = ipv4Interfaces();
    return interfaces && std::any_of(interfaces->begin(), interfaces->end(), [&](const auto& i) {
        return i.address == address;
    });
}

std::optional<std::string> portHolder(std::uint16_t port)
{
    if (!acceptsConnection(port))
        return std::nullopt;
    const auto sockets = platform::ProcessTable::tcpSockets();
    const std::string suffix = "." + std::to_string(port);
    if (sockets)
        for (const auto& row : *sockets) {
            if (row.state != "LISTEN" || !row.pid || row.local.size() <= suffix.size()
                || row.local.compare(row.local.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            return "pid " + std::to_string(*row.pid) + " ("
                + platform::ProcessTable::name(*row.pid).value_or("") + ")";
        }
    return "an unnamed process";
}

namespace AnywhereRail {

std::vector<std::string> allRailAddresses(const std::optional<std::vector<InterfaceAddress>>& interfaces)
{
    std::vector<std::string> out;
    if (interfaces)
        for (const auto& i : *interfaces)
            if (startsWith(i.address, kRailPrefix))
                out.push_back(i.address);
    return out;
}

std::optional<std::string> currentRailAddress(const std::optional<std::vector<InterfaceAddress>>& interfaces)
{
    const auto all = allRailAddresses(interfaces);
    if (std::find(all.begin(), all.end(), kEngineRail) != all.end())
        return std::string(kEngineRail);
    if (!all.empty())
        return all.front();
    return std::nullopt;
}

bool hasHelperRailAddress(const std::vector<std::string>& addresses)
{
    return std::any_of(addresses.begin(), addresses.end(), [](const auto& a) { return a != kEngineRail; });
}

bool onHomeSubnet(const std::optional<std::vector<InterfaceAddress>>& interfaces)
{
    return interfaces && std::any_of(interfaces->begin(), interfaces->end(), [](const auto& i) {
        return !startsWith(i.interface, "utun") && startsWith(i.address, "192.168.1.");
    });
}

} // namespace AnywhereRail

} // namespace kovra
