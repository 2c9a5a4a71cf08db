#include "app/host/host_network.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fstream>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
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

// Socket inodes listening on `port` (TCP state 0A) in /proc/net/tcp and tcp6.
std::vector<std::string> listeningInodes(std::uint16_t port, const std::filesystem::path& procRoot)
{
    std::vector<std::string> inodes;
    char hexPort[8];
    std::snprintf(hexPort, sizeof hexPort, "%04X", port);
    for (const char* table : { "net/tcp", "net/tcp6" }) {
        std::ifstream in(procRoot / table);
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid
                    >> timeout >> inode))
                continue;
            const auto colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == hexPort
                && inode != "0")
                inodes.push_back(inode);
        }
    }
    return inodes;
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

std::optional<std::string> portHolder(std::uint16_t port, const std::filesystem::path& procRoot)
{
    if (!acceptsConnection(port))
        return std::nullopt;
    const std::vector<std::string> inodes = listeningInodes(port, procRoot);
    if (inodes.empty())
        return "an unnamed process";
    std::error_code error;
    std::vector<std::filesystem::path> processes;
    for (std::filesystem::directory_iterator it(procRoot, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.empty()
            && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            processes.push_back(it->path());
    }
    std::sort(processes.begin(), processes.end());
    for (const auto& process : processes) {
        std::error_code fdError;
        for (std::filesystem::directory_iterator fd(process / "fd", fdError), end; !fdError && fd != end;
             fd.increment(fdError)) {
            std::error_code linkError;
            const std::string target = std::filesystem::read_symlink(fd->path(), linkError).string();
            if (linkError || !startsWith(target, "socket:["))
                continue;
            const std::string inode = target.substr(8, target.size() - 9);
            if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end())
                continue;
            std::ifstream commFile(process / "comm");
            std::string comm;
            std::getline(commFile, comm);
            return "pid " + process.filename().string() + " (" + comm + ")";
        }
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
