// The cable host's door: accepted connections that have not yet said a whole hello. Each has one
// deadline for its whole hello, however slowly its bytes come; a header that is no hello's ends it
// at once; at most `capacity` wait together (the oldest gives way). Owned by the accept loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

namespace kovra::cable {

class CableHelloGate {
public:
    using Clock = std::chrono::steady_clock;

    /// How a connection left the gate. The socket (blocking again) is the receiver's to close or
    /// keep; `viewerNonce` is set for a valid hello only, `why` says what failed otherwise.
    struct Outcome {
        int fd = -1;
        std::string peer;
        std::optional<std::string> viewerNonce;
        std::string why;
    };

    CableHelloGate(std::string secret, std::chrono::milliseconds limit, size_t capacity);
    /// Closes the sockets still waiting.
    ~CableHelloGate();
    CableHelloGate(const CableHelloGate&) = delete;
    CableHelloGate& operator=(const CableHelloGate&) = delete;

    /// Takes an accepted socket; the outcome of the one that gave way for it, if any.
    std::optional<Outcome> admit(int fd, std::string peer, Clock::time_point now);
    /// Appends a read poll entry per waiting socket.
    void pollSet(std::vector<pollfd>& entries) const;
    /// Reads what the socket has; an outcome once its hello is whole or cannot be one.
    std::optional<Outcome> readable(int fd);
    /// Outcomes of the connections whose deadline passed.
    std::vector<Outcome> expire(Clock::time_point now);
    std::optional<Clock::time_point> nextDeadline() const;
    size_t waiting() const { return pending_.size(); }

private:
    struct Pending {
        int fd;
        std::string peer;
        Clock::time_point deadline;
        std::string bytes;
        size_t wanted = 8; // the header first, then the whole hello it announces
    };
    Outcome leave(size_t index, std::optional<std::string> nonce, std::string why);

    std::string secret_;
    std::chrono::milliseconds limit_;
    size_t capacity_;
    std::deque<Pending> pending_; // oldest first
};

} // namespace kovra::cable
