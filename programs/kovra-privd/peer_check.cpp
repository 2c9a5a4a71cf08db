#include "peer_check.h"

#include "platform/code_signature.h"
#include "platform/install_layout.h"
#include "platform/peer_process.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::privd {

namespace {

struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Whether another process traces it (and so could run code of its own in it).
bool traced(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("TracerPid:", 0) == 0)
            return std::stol(line.substr(10)) != 0;
    }
    return true; // unreadable: gone, or not to be trusted
}

} // namespace

bool memberOf(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, std::optional<gid_t> group)
{
    if (uid == 0)
        return true;
    return group && (gid == *group || std::find(groups.begin(), groups.end(), *group) != groups.end());
}

std::string refusePeer(const platform::XpcPeer& peer, const PeerPolicy& policy)
{
    if (peer.pid <= 0 || !peer.process)
        return "no peer process";
    if (!memberOf(peer.uid, peer.gid, peer.groups, policy.group))
        return "uid " + std::to_string(peer.uid) + " is not in the group " + policy.groupName;
    // In a user namespace of its own a process may name any pid of its pid namespace as the writer
    // of its words, so the writer check on the connection would hold for none of it.
    for (const char* kind : { "user", "pid" }) {
        const auto theirs = peer.process->namespaceOf(kind);
        if (!theirs)
            return "the peer went away";
        if (*theirs != platform::ownNamespace(kind))
            return std::string("the peer is in a ") + kind + " namespace other than kovra-privd's";
    }
    // A program whose output is the connection would be made to write a request it never meant.
    if (peer.endpoint == 0)
        return "the peer's end of the connection cannot be told";
    const auto streams = peer.process->standardStreamSockets();
    if (!streams)
        return "the peer went away";
    if (std::find(streams->begin(), streams->end(), peer.endpoint) != streams->end())
        return "the peer's standard streams are its connection to kovra-privd";
    if (policy.key.size() != 32)
        return "this build has no signing key";
    // The descriptor holds the very file the held process runs now; everything below is read
    // through it, and the process is confirmed to be the one that connected after each read.
    Descriptor exe { peer.process->openExecutable() };
    if (exe.fd < 0)
        return "the peer went away";
    struct stat pinned { };
    if (::fstat(exe.fd, &pinned) != 0 || !S_ISREG(pinned.st_mode))
        return "the peer's executable is not a regular file";
    if (pinned.st_uid != 0)
        return "the peer's executable is not owned by root";
    if (pinned.st_mode & (S_IWGRP | S_IWOTH))
        return "the peer's executable is writable by others";
    const std::filesystem::path path = peer.process->executablePath();
    if (path.empty())
        return "the peer went away";
    // The one installed-copy rule for this daemon's prefix, and stricter on top: only the two
    // client programs, only in bin.
    const auto bin = (policy.prefix / "bin").lexically_normal();
    const bool installed = platform::InstallLayout::prefixAmong(
        path, std::vector<std::filesystem::path> { policy.prefix.lexically_normal() })
                               .has_value();
    if (!installed || (path != bin / "kovra-desktop" && path != bin / "kovra-mictool"))
        return "the peer is not an installed kovra-desktop or kovra-mictool (" + path.string() + ")";
    struct stat named { };
    if (::stat(path.c_str(), &named) != 0 || named.st_dev != pinned.st_dev || named.st_ino != pinned.st_ino)
        return "the peer's executable was replaced";
    if (!platform::CodeSignature::descriptorSigned(exe.fd, path.string() + ".sig", policy.key))
        return "the peer's executable is not signed by this build's key";
    if (traced(peer.pid))
        return "the peer is being traced";
    // Still the process that connected, and still running that file.
    Descriptor again { peer.process->openExecutable() };
    struct stat now { };
    if (again.fd < 0 || ::fstat(again.fd, &now) != 0 || now.st_dev != pinned.st_dev
        || now.st_ino != pinned.st_ino)
        return "the peer went away";
    return {};
}

} // namespace kovra::privd
