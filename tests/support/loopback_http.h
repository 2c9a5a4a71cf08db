#pragma once
// Test helper: raw HTTP/1.1 exchanges with a listener on 127.0.0.1 over blocking sockets (each
// read bounded by 10 s), for tests that send requests byte by byte as a hostile or split client
// would. A signal landing on the calling thread (a child's SIGCHLD) does not cut a send or a reply
// short. Header-only.

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kovra::test {

/// A connected socket to 127.0.0.1:`port`, or -1.
inline int connectLoopback(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval limit { 10, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

inline void sendAll(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        sent += std::size_t(n);
    }
}

/// Everything until the peer closes (empty: closed without a reply); closes `fd`.
inline std::string readToEnd(int fd)
{
    std::string out;
    char buffer[16384];
    while (true) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue; // interrupted, not ended: the 10 s limit still bounds each wait
        if (n <= 0)
            break;
        out.append(buffer, std::size_t(n));
    }
    ::close(fd);
    return out;
}

/// Sends the parts, 50 ms apart (so each arrives as a read of its own), and reads the reply.
inline std::string exchange(std::uint16_t port, const std::vector<std::string>& parts)
{
    const int fd = connectLoopback(port);
    if (fd < 0)
        return "no connection";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sendAll(fd, parts[i]);
    }
    return readToEnd(fd);
}

/// The status of an HTTP/1.1 reply; 0 for none.
inline int statusOf(const std::string& reply)
{
    int status = 0;
    std::sscanf(reply.c_str(), "HTTP/1.1 %d", &status);
    return status;
}

/// The reply's body (after the blank line); empty for none.
inline std::string bodyOf(const std::string& reply)
{
    const auto blank = reply.find("\r\n\r\n");
    return blank == std::string::npos ? std::string() : reply.substr(blank + 4);
}

} // namespace kovra::test
