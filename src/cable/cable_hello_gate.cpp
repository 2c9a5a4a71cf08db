#include "cable/cable_hello_gate.h"

#include "cable/cable_handshake.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kovra::cable {

namespace {

void setBlocking(int fd, bool blocking)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

} // namespace

CableHelloGate::CableHelloGate(std::string secret, std::chrono::milliseconds limit, size_t capacity)
    : secret_(std::move(secret))
    , limit_(limit)
    , capacity_(std::max<size_t>(1, capacity))
{
}

CableHelloGate::~CableHelloGate()
{
    for (const Pending& p : pending_)
        ::close(p.fd);
}

CableHelloGate::Outcome CableHelloGate::leave(size_t index, std::optional<std::string> nonce, std::string why)
{
    Pending p = std::move(pending_[index]);
    pending_.erase(pending_.begin() + std::ptrdiff_t(index));
    setBlocking(p.fd, true);
    return { p.fd, std::move(p.peer), std::move(nonce), std::move(why) };
}

std::optional<CableHelloGate::Outcome> CableHelloGate::admit(int fd, std::string peer, Clock::time_point now)
{
    std::optional<Outcome> gaveWay;
    if (pending_.size() >= capacity_)
        gaveWay = leave(0, std::nullopt, "it gave way to a newer connection before its hello was whole");
    setBlocking(fd, false);
    pending_.push_back({ fd, std::move(peer), now + limit_, {}, 8 });
    return gaveWay;
}

void CableHelloGate::pollSet(std::vector<pollfd>& entries) const
{
    for (const Pending& p : pending_)
        entries.push_back({ p.fd, POLLIN, 0 });
}

std::optional<CableHelloGate::Outcome> CableHelloGate::readable(int fd)
{
    size_t index = 0;
    while (index < pending_.size() && pending_[index].fd != fd)
        ++index;
    if (index == pending_.size())
        return std::nullopt;
    Pending& p = pending_[index];
    // Never more than the hello itself: what follows it stays in the socket for the stream.
    char buffer[128];
    const ssize_t n = ::recv(fd, buffer, p.wanted - p.bytes.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return std::nullopt;
    if (n <= 0)
        return leave(index, std::nullopt, n == 0 ? "it closed" : "its read failed");
    p.bytes.append(buffer, size_t(n));
    if (p.bytes.size() < p.wanted)
        return std::nullopt;
    if (p.wanted == 8) {
        const auto length = helloLength(p.bytes);
        if (!length)
            return leave(index, std::nullopt, "it did not open with a hello's header");
        p.wanted = *length;
        return std::nullopt;
    }
    auto nonce = openHello(p.bytes, secret_);
    if (!nonce)
        return leave(index, std::nullopt, "its hello did not open");
    return leave(index, std::move(nonce), {});
}

std::vector<CableHelloGate::Outcome> CableHelloGate::expire(Clock::time_point now)
{
    std::vector<Outcome> out;
    for (size_t i = 0; i < pending_.size();) {
        if (pending_[i].deadline <= now)
            out.push_back(leave(i, std::nullopt, "its hello was not whole in time"));
        else
            ++i;
    }
    return out;
}

std::optional<CableHelloGate::Clock::time_point> CableHelloGate::nextDeadline() const
{
    std::optional<Clock::time_point> next;
    for (const Pending& p : pending_)
        if (!next || p.deadline < *next)
            next = p.deadline;
    return next;
}

} // namespace kovra::cable
