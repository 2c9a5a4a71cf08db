// Who is at the other end of a loopback connection: the kernel's TCP table holds the owner of the
// peer's own socket, so a connection from another account on this computer can be told apart
// (loopback is shared by every account), and so, with a walk of the processes' descriptors, the
// process holding it (SO_PEERCRED names no process for a TCP peer).
#pragma once

#include "platform/process_table.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace kovra {

namespace AgentPeer {
/// The owner of the socket 127.0.0.1:`peerPort` connected to 127.0.0.1:`ourPort`; none when the
/// table has no such row.
std::optional<std::uint32_t> ownerOf(
    const std::vector<platform::TcpSocketRow>& rows, std::uint16_t peerPort, std::uint16_t ourPort);
/// Whether the peer belongs to this process's user (reads the kernel's tables now).
bool sameUser(std::uint16_t peerPort, std::uint16_t ourPort);
/// The processes holding the sockets 127.0.0.1:`peerPorts` connected to 127.0.0.1:`ourPort`, for
/// those whose holder is known in `rows`.
std::map<std::uint16_t, std::int32_t> processesOf(const std::vector<platform::TcpSocketRow>& rows,
    const std::vector<std::uint16_t>& peerPorts, std::uint16_t ourPort);
/// The same from the kernel's tables and every readable process's descriptors, read now (tens of
/// milliseconds on a busy desktop: the listener asks only when many connections are open).
std::map<std::uint16_t, std::int32_t> processesOf(
    const std::vector<std::uint16_t>& peerPorts, std::uint16_t ourPort);
} // namespace AgentPeer

} // namespace kovra
