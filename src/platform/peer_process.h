// The process at the other end of a Unix-domain connection, held by a pidfd: what is read about it
// later (its start time, the file it runs) is read from that process or not at all, never from
// another that got its pid. The kernel's own record of the peer is taken where it has one
// (SO_PEERPIDFD, Linux 6.5); older kernels get pidfd_open of the SO_PEERCRED pid.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kovra::platform {

/// A file (or namespace) as the kernel names it: its device and inode.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

/// How a process ended: its exit status, or the signal that ended it.
struct ProcessEnd {
    bool bySignal = false;
    int code = 0; ///< the exit status, or the signal's number
    bool operator==(const ProcessEnd&) const = default;
};

/// The namespace of kind `kind` this process is in; none when it cannot be read.
std::optional<FileIdentity> ownNamespace(const char* kind);

class PeerProcess {
public:
    /// The peer of the connected socket `socket`; null when it cannot be held (it is gone).
    static std::shared_ptr<PeerProcess> ofSocket(int socket);
    /// The running process `pid`; null when there is none.
    static std::shared_ptr<PeerProcess> ofPid(pid_t pid);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return pid_; }
    /// Field 22 of /proc/<pid>/stat as read when it was taken: clock ticks since boot.
    std::uint64_t startTime() const { return startTime_; }
    /// Still running, and still started at startTime().
    bool sameAsTaken() const;
    /// Whether it still runs (its pidfd says so).
    bool running() const;
    /// How it ended, as the kernel keeps that with the pidfd even for a process that is not this
    /// one's child (Linux 6.15 and later); none while it runs, or where the kernel keeps no record.
    std::optional<ProcessEnd> end() const;
    /// The file it runs now, opened read-only (the caller closes it); -1 when it is gone.
    int openExecutable() const;
    /// The path of the file it runs now; empty when it is gone or the path cannot be read.
    std::string executablePath() const;
    /// Which namespace of kind `kind` ("user", "pid", ...) it is in (/proc/<pid>/ns/<kind>);
    /// none when it is gone or that cannot be read.
    std::optional<FileIdentity> namespaceOf(const char* kind) const;
    /// The socket inodes among its standard streams (descriptors 0, 1 and 2); none when it is
    /// gone or its descriptors cannot be read.
    std::optional<std::vector<std::uint64_t>> standardStreamSockets() const;

private:
    PeerProcess(pid_t pid, int pidfd, int procDir, std::uint64_t startTime);
    static std::shared_ptr<PeerProcess> hold(pid_t pid, int pidfd);
    pid_t pid_;
    int pidfd_;
    int procDir_; ///< /proc/<pid>, opened while the pidfd showed it running
    std::uint64_t startTime_;
};

/// Field 22 (starttime) of a /proc/<pid>/stat line; 0 when the line is not one.
std::uint64_t startTimeOfStatLine(const std::string& line);

} // namespace kovra::platform
