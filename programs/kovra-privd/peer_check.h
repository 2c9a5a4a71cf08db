// Who kovra-privd serves: root, or a member of the helper's group (the socket is open to no one
// else), whose process is in kovra-privd's own user and pid namespaces, has not got the connection
// as a standard stream, is not being traced and runs, as the listener re-checks before each request
// through the process it holds, a file that is regular, owned by root, writable by no group or
// other, an installed kovra-desktop or kovra-mictool under the install prefix, and signed by the
// build's key. What each caller may then ask is polkit's to say (polkit_authority.h).
#pragma once

#include "platform/xpc_connection.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kovra::privd {

struct PeerPolicy {
    std::filesystem::path prefix; ///< the programs lie in <prefix>/bin
    std::string key; ///< Ed25519 public key, 32 raw bytes
    std::string groupName = "kovra"; ///< the group whose members (and root) may connect
    std::optional<gid_t> group; ///< its id; none: the group does not exist, only root is served
};

/// Whether a process with these ids and supplementary groups is root or in `group`.
bool memberOf(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, std::optional<gid_t> group);

/// Empty when the peer may be served, else why not (for the daemon's own error stream).
std::string refusePeer(const platform::XpcPeer& peer, const PeerPolicy& policy);

} // namespace kovra::privd
