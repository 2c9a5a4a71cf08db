// Facts of this machine's processes from /proc: their short names, the effective user of one, its
// executable, and the TCP sockets with the process that holds each (sockets of processes whose
// descriptors this user cannot read, such as root's, come without one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::platform {

struct TcpSocketRow {
    std::string local; ///< address and port as "a.b.c.d.port", "*.port" or "[v6].port"
    std::string foreign;
    std::string state; ///< "LISTEN", "ESTABLISHED", … (the netstat words)
    std::uint32_t ownerUid = 0; ///< the socket's owner as the kernel records it
    std::optional<std::int32_t> pid; ///< the process holding it, when readable
};

struct ProcessTable {
    /// The longest short command name the kernel keeps (its 16-byte field less the zero byte).
    static constexpr std::size_t commNameLength = 15;
    /// `name` as the kernel keeps it for a process started under that name: cut to
    /// commNameLength bytes ("ScreensharingAgent" is kept as "ScreensharingAg").
    static std::string commName(std::string_view name) { return std::string(name.substr(0, commNameLength)); }
    /// The short command names of every process (as the kernel keeps them); empty on failure.
    static std::vector<std::string> names();
    /// The short command name of `pid`; none when there is no such process.
    static std::optional<std::string> name(std::int32_t pid);
    /// The program's name as a person knows it: the short command name, or where the kernel cut
    /// that to commNameLength bytes, the file name of the executable or of the first argument that
    /// begins with it ("kovra-test-controls", not "kovra-test-cont"); none when there is no such
    /// process.
    static std::optional<std::string> programName(std::int32_t pid);
    /// The effective user id of `pid`; none when there is no such process or it is unreadable.
    static std::optional<std::uint32_t> uid(std::int32_t pid);
    /// The executable's path; none when unreadable.
    static std::optional<std::string> executable(std::int32_t pid);
    /// Every process whose short command name is `name`.
    static std::vector<std::int32_t> pidsNamed(std::string_view name);
    /// The processes whose parent is `pid`.
    static std::vector<std::int32_t> children(std::int32_t pid);
    /// The variable `name` of `pid`'s environment as it started; none when unset or unreadable.
    static std::optional<std::string> environmentValue(std::int32_t pid, std::string_view name);
    /// Every IPv4 and IPv6 TCP socket; none when the kernel's tables cannot be read. Without
    /// `withProcesses` no row names its process (the kernel's tables alone: far cheaper than
    /// walking every process's descriptors).
    static std::optional<std::vector<TcpSocketRow>> tcpSockets(bool withProcesses = true);
    /// True when `pid` itself holds a TCP socket listening on `port` (any address, IPv4 or
    /// IPv6); false for another process's listener, an unreadable process or none.
    static bool listensOn(std::int32_t pid, std::uint16_t port);
};

} // namespace kovra::platform
