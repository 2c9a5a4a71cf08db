#include "engine/access/rfb_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kovra {

struct RFBSocket::State {
    std::mutex lock;
    std::condition_variable drained;
    int fd = -1;
    bool draining = false;
    bool drainDone = false;
};

RFBSocket::RFBSocket(int fd, uint16_t localPort)
    : state_(std::make_shared<State>())
    , localPort_(localPort)
{
    state_->fd = fd;
}

RFBSocket::~RFBSocket()
{
    close();
}

std::shared_ptr<RFBSocket> RFBSocket::connect(const std::string& host, uint16_t port, double timeout)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    timeval tv {};
    tv.tv_sec = static_cast<time_t>(timeout);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0
        || setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0
        || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1
        || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    sockaddr_in local {};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<RFBSocket>(new RFBSocket(fd, ntohs(local.sin_port)));
}

bool RFBSocket::isOpen() const
{
    std::lock_guard guard(state_->lock);
    return state_->fd >= 0;
}

void RFBSocket::readInto(uint8_t* out, std::size_t n)
{
    int fd;
    {
        std::lock_guard guard(state_->lock);
        fd = state_->fd;
    }
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = fd < 0 ? -1 : ::recv(fd, out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            throw Failure("read error " + std::to_string(fd < 0 ? EBADF : errno));
        }
        if (r == 0)
            throw Failure(
                "connection closed after " + std::to_string(got) + " of " + std::to_string(n) + " bytes");
        got += std::size_t(r);
    }
}

std::vector<uint8_t> RFBSocket::read(std::size_t n)
{
    std::vector<uint8_t> out(n);
    readInto(out.data(), n);
    return out;
}

void RFBSocket::writeAll(const uint8_t* bytes, std::size_t size)
{
    int fd;
    {
        std::lock_guard guard(state_->lock);
        fd = state_->fd;
    }
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t w = fd < 0 ? -1 : ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            throw Failure("write error " + std::to_string(w < 0 ? errno : 0));
        sent += std::size_t(w);
    }
}

void RFBSocket::setReceiveTimeout(int seconds)
{
    std::lock_guard guard(state_->lock);
    if (state_->fd < 0)
        return;
    timeval tv {};
    tv.tv_sec = seconds;
    setsockopt(state_->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void RFBSocket::startDraining()
{
    int fd;
    {
        std::lock_guard guard(state_->lock);
        if (state_->draining || state_->fd < 0)
            return;
        state_->draining = true;
        fd = state_->fd;
    }
    // The thread keeps the state alive; the descriptor stays open until close() saw it end (or
    // gave up waiting, and then only a shut-down descriptor is left to it).
    std::thread([state = state_, fd] {
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            const ssize_t r = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (r <= 0)
                break;
        }
        std::lock_guard guard(state->lock);
        state->drainDone = true;
        state->drained.notify_all();
    }).detach();
}

void RFBSocket::close()
{
    std::unique_lock guard(state_->lock);
    if (state_->fd < 0)
        return;
    ::shutdown(state_->fd, SHUT_RDWR);
    if (state_->draining)
        state_->drained.wait_for(guard, std::chrono::seconds(3), [this] { return state_->drainDone; });
    if (!state_->draining || state_->drainDone)
        ::close(state_->fd);
    // else: a drain thread stuck past 3 s still reads the shut-down descriptor; it is leaked
    // rather than closed under it, so its number cannot be reused while it reads.
    state_->fd = -1;
}

} // namespace kovra
