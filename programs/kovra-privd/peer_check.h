// Who kovra-privd serves: the peer's executable, opened once and checked through that descriptor,
// must be a regular file owned by root and writable by no group or other, an installed
// kovra-desktop or kovra-mictool under the install prefix, and signed by the build's key.
#pragma once

#include "platform/xpc_connection.h"

#include <filesystem>
#include <string>

namespace kovra::privd {

struct PeerPolicy {
    std::filesystem::path prefix; ///< the programs lie in <prefix>/bin
    std::string key; ///< Ed25519 public key, 32 raw bytes
};

/// Empty when the peer may be served, else why not (for the daemon's own error stream).
std::string refusePeer(const platform::XpcPeer& peer, const PeerPolicy& policy);

} // namespace kovra::privd
