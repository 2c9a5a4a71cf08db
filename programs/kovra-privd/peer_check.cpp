#include "peer_check.h"

#include "platform/code_signature.h"
#include "platform/install_layout.h"

#include <cerrno>
#include <fcntl.h>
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

} // namespace

std::string refusePeer(const platform::XpcPeer& peer, const PeerPolicy& policy)
{
    if (peer.pid <= 0)
        return "no peer process";
    if (policy.key.size() != 32)
        return "this build has no signing key";
    const std::string link = "/proc/" + std::to_string(peer.pid) + "/exe";
    // The descriptor holds the very file the peer runs; everything below is read through it.
    Descriptor exe { ::open(link.c_str(), O_RDONLY | O_CLOEXEC) };
    if (exe.fd < 0)
        return errno == ENOENT || errno == ESRCH ? "the peer went away" : "cannot open the peer's executable";
    struct stat pinned { };
    if (::fstat(exe.fd, &pinned) != 0 || !S_ISREG(pinned.st_mode))
        return "the peer's executable is not a regular file";
    if (pinned.st_uid != 0)
        return "the peer's executable is not owned by root";
    if (pinned.st_mode & (S_IWGRP | S_IWOTH))
        return "the peer's executable is writable by others";
    std::error_code error;
    const auto path = std::filesystem::read_symlink(link, error);
    if (error)
        return "cannot read the peer's executable path";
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
    // The process checked is still the one that connected and still runs that file.
    struct stat again { };
    if (::stat(link.c_str(), &again) != 0 || again.st_dev != pinned.st_dev || again.st_ino != pinned.st_ino)
        return "the peer went away";
    return {};
}

} // namespace kovra::privd
