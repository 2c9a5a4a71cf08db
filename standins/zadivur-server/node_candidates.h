// The server's own ICE candidates as announced under "--node-ip": clients should try that address.
#pragma once

#include <optional>
#include <string>

namespace kovra::zadivur_server {

/// One candidate line ("candidate:…") as the server announces it: unchanged on the node address (or
/// when not a host candidate); a host candidate on another address is dropped when the node address
/// is one of this machine's, else rewritten to it (the node address is a 1:1 NAT of this host).
/// A candidate of the other address family, or one that cannot be read, is dropped (nullopt).
std::optional<std::string> candidateForNodeIp(
    const std::string& candidate, const std::string& nodeIp, bool nodeIpIsLocal);

} // namespace kovra::zadivur_server
