#include "platform/peer_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace {
// The kernel's record of a pidfd's process (PIDFD_GET_INFO, Linux 6.13; the exit code from 6.15),
// in its first published size; older headers do not carry it.
struct PidfdInfo {
    std::uint64_t mask;
    std::uint64_t cgroupid;
    std::uint32_t ids[11]; // pid, tgid, ppid and the eight user and group ids
    std::int32_t exitCode; // a wait status
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr std::uint64_t pidfdInfoExit = 1u << 3;
constexpr unsigned long pidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
} // namespace

namespace kovra::platform {

namespace {

int pidfdOpen(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool runs(int pidfd)
{
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

// The pid a pidfd holds (its "Pid:" line in /proc/self/fdinfo); -1 when the process has ended.
pid_t pidOf(int pidfd)
{
    const std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got <= 0)
        return -1;
    const std::string text(buffer, static_cast<size_t>(got));
    const auto at = text.find("\nPid:");
    if (at == std::string::npos)
        return -1;
    return static_cast<pid_t>(std::strtol(text.c_str() + at + 5, nullptr, 10));
}

std::string readAt(int dir, const char* name)
{
    const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[1024];
    ssize_t got;
    while (text.size() < 8192 && (got = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return text;
}

std::optional<FileIdentity> identityAt(int dir, const char* name)
{
    struct stat info { };
    if (::fstatat(dir, name, &info, 0) != 0)
        return std::nullopt;
    return FileIdentity { static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino) };
}

std::shared_ptr<PeerProcess> none()
{
    return nullptr;
}

} // namespace

std::optional<FileIdentity> ownNamespace(const char* kind)
{
    return identityAt(AT_FDCWD, ("/proc/self/ns/" + std::string(kind)).c_str());
}

std::uint64_t startTimeOfStatLine(const std::string& line)
{
    // The name (field 2) is in parentheses and may hold anything, so count from its last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::size_t at = close + 1;
    for (int field = 3; field < 22; ++field) {
        at = line.find(' ', at + 1);
        if (at == std::string::npos)
            return 0;
    }
    return std::strtoull(line.c_str() + at + 1, nullptr, 10);
}

PeerProcess::PeerProcess(pid_t pid, int pidfd, int procDir, std::uint64_t startTime)
    : pid_(pid)
    , pidfd_(pidfd)
    , procDir_(procDir)
    , startTime_(startTime)
{
}

PeerProcess::~PeerProcess()
{
    ::close(procDir_);
    ::close(pidfd_);
}

std::shared_ptr<PeerProcess> PeerProcess::ofSocket(int socket)
{
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        const pid_t pid = pidOf(pidfd);
        if (pid <= 0) {
            ::close(pidfd);
            return none();
        }
        return hold(pid, pidfd);
    }
    ucred cred {};
    length = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.pid <= 0)
        return none();
    return ofPid(cred.pid);
}

std::shared_ptr<PeerProcess> PeerProcess::ofPid(pid_t pid)
{
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0)
        return none();
    return hold(pid, pidfd);
}

std::shared_ptr<PeerProcess> PeerProcess::hold(pid_t pid, int pidfd)
{
    const std::string path = "/proc/" + std::to_string(pid);
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Running after the folder was opened: the folder is this process's, not a later one's.
    if (dir < 0 || !runs(pidfd)) {
        if (dir >= 0)
            ::close(dir);
        ::close(pidfd);
        return none();
    }
    const std::uint64_t start = startTimeOfStatLine(readAt(dir, "stat"));
    if (start == 0) {
        ::close(dir);
        ::close(pidfd);
        return none();
    }
    return std::shared_ptr<PeerProcess>(new PeerProcess(pid, pidfd, dir, start));
}

bool PeerProcess::sameAsTaken() const
{
    return runs(pidfd_) && startTimeOfStatLine(readAt(procDir_, "stat")) == startTime_;
}

bool PeerProcess::running() const
{
    return runs(pidfd_);
}

std::optional<ProcessEnd> PeerProcess::end() const
{
    if (running())
        return std::nullopt;
    PidfdInfo info {};
    info.mask = pidfdInfoExit;
    if (::ioctl(pidfd_, pidfdGetInfo, &info) != 0 || !(info.mask & pidfdInfoExit))
        return std::nullopt;
    const int status = info.exitCode;
    if (WIFSIGNALED(status))
        return ProcessEnd { true, WTERMSIG(status) };
    if (WIFEXITED(status))
        return ProcessEnd { false, WEXITSTATUS(status) };
    return std::nullopt;
}

int PeerProcess::openExecutable() const
{
    const int fd = ::openat(procDir_, "exe", O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && !sameAsTaken()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string PeerProcess::executablePath() const
{
    char target[4096];
    const ssize_t got = ::readlinkat(procDir_, "exe", target, sizeof target);
    if (got <= 0 || got == static_cast<ssize_t>(sizeof target) || !sameAsTaken())
        return {};
    return std::string(target, static_cast<size_t>(got));
}

std::optional<FileIdentity> PeerProcess::namespaceOf(const char* kind) const
{
    const auto found = identityAt(procDir_, ("ns/" + std::string(kind)).c_str());
    if (!found || !sameAsTaken())
        return std::nullopt;
    return found;
}

std::optional<std::vector<std::uint64_t>> PeerProcess::standardStreamSockets() const
{
    std::vector<std::uint64_t> sockets;
    for (const char* stream : { "fd/0", "fd/1", "fd/2" }) {
        struct stat info { };
        if (::fstatat(procDir_, stream, &info, 0) != 0) {
            if (errno == ENOENT)
                continue; // closed
            return std::nullopt;
        }
        if (S_ISSOCK(info.st_mode))
            sockets.push_back(static_cast<std::uint64_t>(info.st_ino));
    }
    if (!sameAsTaken())
        return std::nullopt;
    return sockets;
}

} // namespace kovra::platform
