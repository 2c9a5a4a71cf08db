// Sockets of the cable link: IPv4 TCP pinned to the cable interface (SO_BINDTODEVICE, read
// back), time-outs, complete reads and writes, and the per-thread record of why a read ended.
#pragma once

#include "cable/cable_wire.h"

#include <atomic>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <variant>

namespace kovra::cable {

/// Why a read loop ended: failed(errno), the peer closed, or the receive time-out expired.
struct ReadEnd {
    enum class Kind { failed, closed, timedOut };
    Kind kind = Kind::closed;
    int error = 0;
};

namespace CableSocket {

/// Milliseconds a connect may take (process-wide).
extern std::atomic<int> connectTimeoutMs;

/// A dotted IPv4 text and port as a socket address; names are not resolved.
std::optional<sockaddr_in> address(const std::string& host, uint16_t port);
/// Listening socket bound to `bind`:`port` (0: any), pinned to `pinInterface` when not empty,
/// a backlog of 8 (the host reads several hellos at once); −1 with errno EINVAL (bad address),
/// ENXIO (the pin failed) or the bind's error.
int listen(const std::string& bind, uint16_t port, const std::string& pinInterface);
/// Blocking connected socket, pinned to `bindInterface` before anything touches the network and
/// bound to `bindLocal` when given; −1 with errno (ETIMEDOUT after connectTimeoutMs).
int connect(const std::string& host, uint16_t port, const std::optional<std::string>& bindLocal,
    const std::optional<std::string>& bindInterface);
/// No-delay, no SIGPIPE (the writes use MSG_NOSIGNAL), equal send and receive buffers.
void tune(int fd, int bufferBytes);
void setTimeouts(int fd, int seconds);
bool pin(int fd, const std::string& interface);
/// The interface the socket is bound to; none when unbound or unreadable.
std::optional<std::string> pinnedInterface(int fd);
/// tune, pin (a failed pin is not an error here), then true only when the pin reads back `interface`.
bool prepareAccepted(int fd, const std::string& interface, int bufferBytes);
/// The first interface, in the system's order, that is up and carries this IPv4 address.
std::optional<std::string> interfaceName(const std::string& ipv4);
/// The bound local port of a socket (host order); none when unreadable.
std::optional<uint16_t> localPort(int fd);

bool writeAll(int fd, const void* bytes, size_t count);
/// Reads exactly `count` bytes; a failure notes its reason in this thread's record.
bool readAll(int fd, void* buffer, size_t count);
bool writeHeader(int fd, CableMsgType type, uint32_t length);
struct Header {
    CableMsgType type;
    uint32_t length;
};
/// Exactly 8 bytes; none when the read fails (noted) or byte 4 is no type (not noted).
std::optional<Header> readHeader(int fd);
/// Reads and throws away `count` bytes in reads of at most 1 MiB.
bool discard(int fd, uint64_t count);

void noteReadEnd(ReadEnd end);
std::optional<ReadEnd> takeReadEnd();
void clearReadEnd();
std::string readEndText(const std::optional<ReadEnd>& end);

} // namespace CableSocket

} // namespace kovra::cable
