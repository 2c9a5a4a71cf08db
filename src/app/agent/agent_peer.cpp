#include "app/agent/agent_peer.h"

#include <string>
#include <unistd.h>

namespace kovra::AgentPeer {

std::optional<std::uint32_t> ownerOf(
    const std::vector<platform::TcpSocketRow>& rows, std::uint16_t peerPort, std::uint16_t ourPort)
{
    const std::string local = "127.0.0.1." + std::to_string(peerPort);
    const std::string foreign = "127.0.0.1." + std::to_string(ourPort);
    for (const auto& row : rows)
        if (row.local == local && row.foreign == foreign)
            return row.ownerUid;
    return std::nullopt;
}

bool sameUser(std::uint16_t peerPort, std::uint16_t ourPort)
{
    const auto rows = platform::ProcessTable::tcpSockets(false);
    if (!rows)
        return false;
    const auto owner = ownerOf(*rows, peerPort, ourPort);
    return owner && *owner == ::geteuid();
}

std::map<std::uint16_t, std::int32_t> processesOf(const std::vector<platform::TcpSocketRow>& rows,
    const std::vector<std::uint16_t>& peerPorts, std::uint16_t ourPort)
{
    const std::string foreign = "127.0.0.1." + std::to_string(ourPort);
    std::map<std::uint16_t, std::int32_t> out;
    for (const auto port : peerPorts) {
        const std::string local = "127.0.0.1." + std::to_string(port);
        for (const auto& row : rows)
            if (row.local == local && row.foreign == foreign && row.pid)
                out[port] = *row.pid;
    }
    return out;
}

std::map<std::uint16_t, std::int32_t> processesOf(
    const std::vector<std::uint16_t>& peerPorts, std::uint16_t ourPort)
{
    const auto rows = platform::ProcessTable::tcpSockets(true);
    return rows ? processesOf(*rows, peerPorts, ourPort) : std::map<std::uint16_t, std::int32_t> {};
}

} // namespace kovra::AgentPeer
