#include "cable/cable_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kovra::cable::CableSocket {

std::atomic<int> connectTimeoutMs { 2000 };

namespace {

thread_local std::optional<ReadEnd> readEndRecord;

bool setBlocking(int fd, bool blocking)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    return ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

bool bindToDevice(int fd, const std::string& interface)
{
    if (interface.empty() || interface.size() >= IFNAMSIZ || ::if_nametoindex(interface.c_str()) == 0)
        return false;
    return ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(), socklen_t(interface.size())) == 0;
}

void closeKeepingErrno(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

} // namespace

std::optional<sockaddr_in> address(const std::string& host, uint16_t port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
        return std::nullopt;
    return a;
}

int listen(const std::string& bind, uint16_t port, const std::string& pinInterface)
{
    const auto a = address(bind, port);
    if (!a) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!pinInterface.empty() && !bindToDevice(fd, pinInterface)) {
        ::close(fd);
        errno = ENXIO;
        return -1;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0 || ::listen(fd, 8) != 0) {
        closeKeepingErrno(fd);
        return -1;
    }
    return fd;
}

int connect(const std::string& host, uint16_t port, const std::optional<std::string>& bindLocal,
    const std::optional<std::string>& bindInterface)
{
    const auto a = address(host, port);
    if (!a) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bindInterface && !bindToDevice(fd, *bindInterface)) {
        ::close(fd);
        errno = ENXIO;
        return -1;
    }
    if (bindLocal)
        if (const auto local = address(*bindLocal, 0))
            (void)::bind(fd, reinterpret_cast<const sockaddr*>(&*local), sizeof *local);
    if (!setBlocking(fd, false)) {
        closeKeepingErrno(fd);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) == 0) {
        setBlocking(fd, true);
        return fd;
    }
    if (errno != EINPROGRESS) {
        closeKeepingErrno(fd);
        return -1;
    }
    pollfd p { fd, POLLOUT, 0 };
    int ready;
    do
        ready = ::poll(&p, 1, connectTimeoutMs.load());
    while (ready < 0 && errno == EINTR);
    int pending = 0;
    socklen_t length = sizeof pending;
    if (ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0) {
        if (pending == 0) {
            setBlocking(fd, true);
            return fd;
        }
        ::close(fd);
        errno = pending;
        return -1;
    }
    ::close(fd);
    errno = ETIMEDOUT;
    return -1;
}

void tune(int fd, int bufferBytes)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
}

void setTimeouts(int fd, int seconds)
{
    timeval t { seconds, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

bool pin(int fd, const std::string& interface)
{
    return bindToDevice(fd, interface);
}

std::optional<std::string> pinnedInterface(int fd)
{
    char name[IFNAMSIZ + 1] = {};
    socklen_t length = IFNAMSIZ;
    if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &length) != 0 || length == 0 || name[0] == 0)
        return std::nullopt;
    return std::string(name, strnlen(name, IFNAMSIZ));
}

bool prepareAccepted(int fd, const std::string& interface, int bufferBytes)
{
    tune(fd, bufferBytes);
    (void)pin(fd, interface);
    const auto pinned = pinnedInterface(fd);
    return pinned && *pinned == interface;
}

std::optional<std::string> interfaceName(const std::string& ipv4)
{
    in_addr wanted {};
    if (::inet_pton(AF_INET, ipv4.c_str(), &wanted) != 1)
        return std::nullopt;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
            continue;
        if (reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == wanted.s_addr)
            found = i->ifa_name;
    }
    ::freeifaddrs(list);
    return found;
}

std::optional<uint16_t> localPort(int fd)
{
    sockaddr_in a {};
    socklen_t length = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0 || a.sin_family != AF_INET)
        return std::nullopt;
    return ntohs(a.sin_port);
}

bool writeAll(int fd, const void* bytes, size_t count)
{
    const auto* p = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t n = ::send(fd, p, count, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        count -= size_t(n);
    }
    return true;
}

bool readAll(int fd, void* buffer, size_t count)
{
    auto* p = static_cast<char*>(buffer);
    while (count > 0) {
        const ssize_t n = ::recv(fd, p, count, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            noteReadEnd({ ReadEnd::Kind::closed, 0 });
            return false;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                noteReadEnd({ ReadEnd::Kind::timedOut, 0 });
            else
                noteReadEnd({ ReadEnd::Kind::failed, errno });
            return false;
        }
        p += n;
        count -= size_t(n);
    }
    return true;
}

bool writeHeader(int fd, CableMsgType type, uint32_t length)
{
    const auto h = messageHeader(type, length);
    return writeAll(fd, h.data(), h.size());
}

std::optional<Header> readHeader(int fd)
{
    unsigned char h[8];
    if (!readAll(fd, h, sizeof h))
        return std::nullopt;
    const auto type = msgTypeFrom(h[4]);
    if (!type)
        return std::nullopt;
    return Header { *type, le::get32(h) };
}

bool discard(int fd, uint64_t count)
{
    std::vector<char> sink(size_t(std::min<uint64_t>(count, 1 << 20)));
    while (count > 0) {
        const size_t n = size_t(std::min<uint64_t>(count, sink.size()));
        if (!readAll(fd, sink.data(), n))
            return false;
        count -= n;
    }
    return true;
}

void noteReadEnd(ReadEnd end)
{
    readEndRecord = end;
}

std::optional<ReadEnd> takeReadEnd()
{
    auto end = readEndRecord;
    readEndRecord.reset();
    return end;
}

void clearReadEnd()
{
    readEndRecord.reset();
}

std::string readEndText(const std::optional<ReadEnd>& end)
{
    if (!end)
        return "a message failed its checks (type, length or authentication)";
    switch (end->kind) {
    case ReadEnd::Kind::failed:
        return "errno " + std::to_string(end->error) + ": " + std::strerror(end->error);
    case ReadEnd::Kind::closed:
        return "the other side closed the connection";
    case ReadEnd::Kind::timedOut:
        return "nothing arrived within the read timeout";
    }
    return {};
}

} // namespace kovra::cable::CableSocket
