#include "platform/network_interfaces.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kovra::platform {
namespace {

std::string errorName(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return "ECONNREFUSED";
    case EHOSTUNREACH:
        return "EHOSTUNREACH";
    case ENETUNREACH:
        return "ENETUNREACH";
    case ETIMEDOUT:
        return "ETIMEDOUT";
    case ENODEV:
        return "ENODEV";
    case EPERM:
        return "EPERM";
    case EACCES:
        return "EACCES";
    default:
        return std::strerror(error);
    }
}

std::string formatMs(double ms)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1fms", ms);
    return buf;
}

bool safeInterfaceName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string firstLine(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string wholeFile(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string text, line;
    for (int lines = 0; lines < 256 && std::getline(in, line); ++lines)
        text += line + "\n";
    return text;
}

InterfaceMedium mediumOf(const std::string& name)
{
    const std::filesystem::path sys = std::filesystem::path("/sys/class/net") / name;
    std::error_code ec;
    if (std::filesystem::exists(sys / "wireless", ec) || std::filesystem::exists(sys / "phy80211", ec)
        || wholeFile(sys / "uevent").find("DEVTYPE=wlan") != std::string::npos)
        return InterfaceMedium::wifi;
    return InterfaceMedium::wired;
}

// A port of real hardware: a "device" link and not under the virtual devices tree.
bool physicalPort(const std::filesystem::path& dir)
{
    std::error_code ec;
    if (!std::filesystem::exists(dir / "device", ec))
        return false;
    const auto real = std::filesystem::canonical(dir, ec);
    return !ec && real.string().find("/devices/virtual/") == std::string::npos;
}

std::string pathDisplayName(InterfaceMedium medium, const std::filesystem::path& dir)
{
    std::error_code ec;
    if (medium == InterfaceMedium::wifi)
        return "Wi-Fi";
    return std::filesystem::exists(dir / "bridge", ec) ? "Bridge" : "Ethernet";
}

} // namespace

std::optional<InterfaceMedium> pathMediumOf(const std::string& name, const std::string& root)
{
    if (!safeInterfaceName(name))
        return std::nullopt;
    const std::filesystem::path dir = std::filesystem::path(root) / "sys/class/net" / name;
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec))
        return std::nullopt;
    if (std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec)
        || wholeFile(dir / "uevent").find("DEVTYPE=wlan") != std::string::npos)
        return InterfaceMedium::wifi;
    if (std::filesystem::exists(dir / "bridge", ec)) {
        int seen = 0;
        for (const auto& port : std::filesystem::directory_iterator(dir / "brif", ec)) {
            if (++seen > 256)
                break;
            const std::string portName = port.path().filename().string();
            if (safeInterfaceName(portName) && physicalPort(dir.parent_path() / portName))
                return InterfaceMedium::wired;
        }
        return std::nullopt;
    }
    if (firstLine(dir / "type") == "1" && physicalPort(dir))
        return InterfaceMedium::wired;
    return std::nullopt;
}

std::optional<std::string> interfaceDriver(const std::string& name, const std::string& root)
{
    if (!safeInterfaceName(name))
        return std::nullopt;
    const auto link = std::filesystem::path(root) / "sys/class/net" / name / "device/driver";
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(link, ec);
    if (ec || target.empty())
        return std::nullopt;
    const std::string driver = target.filename().string();
    if (driver.empty() || driver == "." || driver == "..")
        return std::nullopt;
    return driver;
}

std::vector<Ipv4Interface> pathInterfaces(
    const std::map<std::string, InterfaceMedium>& named, const std::string& root)
{
    std::vector<Ipv4Interface> out;
    std::map<std::string, std::optional<InterfaceMedium>> seen;
    for (Ipv4Interface i : ipv4Interfaces()) {
        if (i.netmask == 0)
            continue;
        auto found = seen.find(i.name);
        if (found == seen.end()) {
            std::optional<InterfaceMedium> medium;
            if (auto it = named.find(i.name); it != named.end())
                medium = it->second;
            else
                medium = pathMediumOf(i.name, root);
            found = seen.emplace(i.name, medium).first;
        }
        if (!found->second)
            continue;
        i.medium = *found->second;
        i.displayName = pathDisplayName(i.medium, std::filesystem::path(root) / "sys/class/net" / i.name);
        out.push_back(i);
    }
    return out;
}

std::vector<Ipv4Interface> ipv4Interfaces()
{
    std::vector<Ipv4Interface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)
            || (a->ifa_flags & IFF_LOOPBACK))
            continue;
        Ipv4Interface i;
        i.name = a->ifa_name;
        i.displayName = a->ifa_name;
        i.medium = mediumOf(i.name);
        i.address = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        if (a->ifa_netmask)
            i.netmask = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
        i.pointToPoint = (a->ifa_flags & IFF_POINTOPOINT) != 0;
        out.push_back(i);
    }
    freeifaddrs(list);
    return out;
}

std::optional<Ipv4Interface> routeInterfaceTo(const std::string& address)
{
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1)
        return std::nullopt;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_in from {};
    socklen_t length = sizeof from;
    const bool routed = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length) == 0 && from.sin_addr.s_addr != 0;
    ::close(fd);
    if (!routed)
        return std::nullopt;
    const uint32_t source = ntohl(from.sin_addr.s_addr);
    for (const Ipv4Interface& i : ipv4Interfaces())
        if (i.address == source)
            return i;
    return std::nullopt;
}

std::string ipv4Text(uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "."
        + std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<uint32_t> parseIpv4(const std::string& text)
{
    in_addr parsed {};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return std::nullopt;
    return ntohl(parsed.s_addr);
}

void probeTcpOnce(const std::string& address, uint16_t port, const std::string& boundTo, int timeoutMs,
    QObject* context, std::function<void(ProbeOutcome)> done)
{
    QPointer<QObject> guard(context);
    auto finishLater = [guard, done](ProbeOutcome outcome) {
        QTimer::singleShot(0, guard, [guard, done, outcome] {
            if (guard)
                done(outcome);
        });
    };
    // An IPv4 or IPv6 literal; names are looked up by the caller.
    sockaddr_storage to {};
    socklen_t toLength = 0;
    in6_addr ip6 {};
    if (const auto ip = parseIpv4(address)) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(*ip);
        toLength = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, address.c_str(), &ip6) == 1) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        v6->sin6_addr = ip6;
        toLength = sizeof(sockaddr_in6);
    } else {
        finishLater({ std::nullopt, "not an IPv4 or IPv6 address: " + address });
        return;
    }
    const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        finishLater({ std::nullopt, "socket: " + errorName(errno) });
        return;
    }
    if (!boundTo.empty()
        && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, boundTo.c_str(), socklen_t(boundTo.size())) != 0) {
        const int e = errno;
        ::close(fd);
        finishLater({ std::nullopt, "cannot bind to " + boundTo + ": " + errorName(e) });
        return;
    }
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), toLength);
    if (rc == 0) {
        ::close(fd);
        finishLater({ double(clock->nsecsElapsed()) / 1e6,
            "answered in " + formatMs(double(clock->nsecsElapsed()) / 1e6) });
        return;
    }
    if (errno != EINPROGRESS) {
        const int e = errno;
        ::close(fd);
        finishLater({ std::nullopt,
            "connect refused immediately: " + errorName(e) + " after "
                + formatMs(double(clock->nsecsElapsed()) / 1e6) });
        return;
    }
    // Waiting: the notifier and the timer live under `context`, and whichever fires first ends it.
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Write, context);
    auto* timer = new QTimer(context);
    timer->setSingleShot(true);
    auto finished = std::make_shared<bool>(false);
    auto finish = [fd, notifier, timer, finished, done](ProbeOutcome outcome) {
        if (*finished)
            return;
        *finished = true;
        notifier->setEnabled(false);
        timer->stop();
        ::close(fd);
        notifier->deleteLater();
        timer->deleteLater();
        done(outcome);
    };
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [fd, clock, finish] {
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        const double ms = double(clock->nsecsElapsed()) / 1e6;
        if (error == 0)
            finish({ ms, "answered in " + formatMs(ms) });
        else
            finish({ std::nullopt, errorName(error) + " after " + formatMs(ms) });
    });
    QObject::connect(timer, &QTimer::timeout, timer, [timeoutMs, finish] {
        finish({ std::nullopt, "SILENT: nothing answered within " + std::to_string(timeoutMs) + "ms" });
    });
    // Destroyed with its context before either fired: the socket must still be closed.
    QObject::connect(notifier, &QObject::destroyed, [fd, finished] {
        if (!*finished) {
            *finished = true;
            ::close(fd);
        }
    });
    timer->start(timeoutMs);
}

} // namespace kovra::platform
