// Who is at the other end of a loopback connection: the kernel's TCP table holds the owner of the
// peer's own socket, so a connection from another account on this computer can be told apart
// (loopback is shared by every account).
#pragma once

#include "platform/process_table.h"

#include <cstdint>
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
} // namespace AgentPeer

} // namespace kovra
