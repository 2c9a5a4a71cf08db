#include "platform/process_table.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

namespace kovra::platform {

namespace {

bool isNumber(const char* text)
{
    if (!*text)
        return false;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
    }
    return true;
}

std::vector<std::int32_t> pids()
{
    std::vector<std::int32_t> out;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return out;
    while (dirent* entry = ::readdir(dir)) {
        if (isNumber(entry->d_name) && std::strlen(entry->d_name) < 10)
            out.push_back(std::int32_t(std::atol(entry->d_name)));
    }
    ::closedir(dir);
    return out;
}

// The inodes of the sockets `pid` holds (readable descriptors only), each passed to `take`.
template <typename Take> void forEachSocketInode(std::int32_t pid, Take take)
{
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fdDir.c_str());
    if (!dir)
        return;
    int count = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (++count > 65536)
            break;
        char target[64];
        const std::string link = fdDir + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 8)
            continue;
        target[n] = 0;
        const std::string_view t(target, size_t(n));
        if (t.rfind("socket:[", 0) == 0 && t.back() == ']')
            take(std::string(t.substr(8, t.size() - 9)));
    }
    ::closedir(dir);
}

// Socket inode → the first process found holding it (readable descriptors only).
std::map<std::string, std::int32_t> socketOwners()
{
    std::map<std::string, std::int32_t> owners;
    for (const auto pid : pids())
        forEachSocketInode(pid, [&](std::string inode) { owners.emplace(std::move(inode), pid); });
    return owners;
}

struct TcpTableRow {
    std::string local, remote, state, uid, inode; // as the kernel's table spells them
};

// Every row of one of the kernel's TCP tables; false when the table cannot be read.
template <typename Take> bool forEachTcpTableRow(const std::string& path, Take take)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        TcpTableRow row;
        std::string slot, queues, timer, retransmits, timeout;
        if (fields >> slot >> row.local >> row.remote >> row.state >> queues >> timer >> retransmits
            >> row.uid >> timeout >> row.inode)
            take(row);
    }
    return true;
}

std::string stateWord(const std::string& hex)
{
    static const std::map<std::string, std::string> words
        = { { "01", "ESTABLISHED" }, { "02", "SYN_SENT" }, { "03", "SYN_RECV" }, { "04", "FIN_WAIT1" },
              { "05", "FIN_WAIT2" }, { "06", "TIME_WAIT" }, { "07", "CLOSE" }, { "08", "CLOSE_WAIT" },
              { "09", "LAST_ACK" }, { "0A", "LISTEN" }, { "0B", "CLOSING" } };
    const auto it = words.find(hex);
    return it == words.end() ? hex : it->second;
}

// "0100007F:170C" → "127.0.0.1.5900"; the IPv6 form keeps its 32 hex digits.
std::optional<std::string> address(const std::string& field, bool v6)
{
    const auto colon = field.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    const std::string host = field.substr(0, colon);
    unsigned port = 0;
    if (std::sscanf(field.c_str() + colon + 1, "%x", &port) != 1)
        return std::nullopt;
    std::string text;
    if (!v6 && host.size() == 8) {
        unsigned value = 0;
        if (std::sscanf(host.c_str(), "%x", &value) != 1)
            return std::nullopt;
        in_addr a {};
        a.s_addr = value; // the table prints the address in the host's byte order
        char buffer[INET_ADDRSTRLEN];
        text = a.s_addr == 0 ? "*" : ::inet_ntop(AF_INET, &a, buffer, sizeof buffer);
    } else if (v6 && host.size() == 32) {
        text = host == std::string(32, '0') ? "*" : "[" + host + "]";
    } else {
        return std::nullopt;
    }
    return text + "." + std::to_string(port);
}

} // namespace

std::vector<std::string> ProcessTable::names()
{
    std::vector<std::string> out;
    for (const auto pid : pids()) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        if (std::getline(in, name))
            out.push_back(name);
    }
    return out;
}

std::optional<std::string> ProcessTable::name(std::int32_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(in, name))
        return std::nullopt;
    return name;
}

std::optional<std::string> ProcessTable::programName(std::int32_t pid)
{
    const auto shortName = name(pid);
    if (!shortName || shortName->size() < commNameLength)
        return shortName;
    std::vector<std::string> candidates;
    if (const auto exe = executable(pid))
        candidates.push_back(std::filesystem::path(*exe).filename().string());
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string argument;
    if (std::getline(in, argument, '\0'))
        candidates.push_back(std::filesystem::path(argument).filename().string());
    for (const auto& candidate : candidates)
        if (candidate.size() > shortName->size() && candidate.starts_with(*shortName))
            return candidate;
    return shortName;
}

std::vector<std::int32_t> ProcessTable::pidsNamed(std::string_view wanted)
{
    std::vector<std::int32_t> out;
    for (const auto pid : pids())
        if (name(pid) == wanted)
            out.push_back(pid);
    return out;
}

std::vector<std::int32_t> ProcessTable::children(std::int32_t parent)
{
    std::vector<std::int32_t> out;
    for (const auto pid : pids()) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (comm) state ppid …": the name may hold spaces and parentheses, so read after the last ')'.
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        std::int32_t ppid = 0;
        if (fields >> state >> ppid && ppid == parent)
            out.push_back(pid);
    }
    return out;
}

std::optional<std::string> ProcessTable::environmentValue(std::int32_t pid, std::string_view wanted)
{
    if (pid <= 0)
        return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string prefix = std::string(wanted) + "=";
    std::string entry;
    while (std::getline(in, entry, '\0'))
        if (entry.rfind(prefix, 0) == 0)
            return entry.substr(prefix.size());
    return std::nullopt;
}

std::optional<std::uint32_t> ProcessTable::uid(std::int32_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            std::uint32_t real = 0, effective = 0;
            if (fields >> real >> effective)
                return effective;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::string> ProcessTable::executable(std::int32_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || path.empty())
        return std::nullopt;
    return path.string();
}

std::optional<std::vector<TcpSocketRow>> ProcessTable::tcpSockets(bool withProcesses)
{
    std::vector<TcpSocketRow> rows;
    bool readAny = false;
    const auto owners = withProcesses ? socketOwners() : std::map<std::string, std::int32_t> {};
    for (const bool v6 : { false, true }) {
        readAny |= forEachTcpTableRow(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", [&](const TcpTableRow& t) {
            auto l = address(t.local, v6);
            auto r = address(t.remote, v6);
            if (!l || !r)
                return;
            TcpSocketRow row { *l, *r, stateWord(t.state),
                std::uint32_t(std::strtoul(t.uid.c_str(), nullptr, 10)), {} };
            if (const auto it = owners.find(t.inode); it != owners.end() && t.inode != "0")
                row.pid = it->second;
            rows.push_back(std::move(row));
        });
    }
    if (!readAny)
        return std::nullopt;
    return rows;
}

bool ProcessTable::listensOn(std::int32_t pid, std::uint16_t port)
{
    if (pid <= 0)
        return false;
    std::set<std::string> held;
    forEachSocketInode(pid, [&](std::string inode) { held.insert(std::move(inode)); });
    if (held.empty())
        return false;
    bool found = false;
    // The process's own view of the tables: a child in another network namespace still counts.
    const std::string net = "/proc/" + std::to_string(pid) + "/net/";
    for (const bool v6 : { false, true }) {
        forEachTcpTableRow(net + (v6 ? "tcp6" : "tcp"), [&](const TcpTableRow& t) {
            const auto colon = t.local.find(':');
            unsigned localPort = 0;
            if (t.state == "0A" && colon != std::string::npos && held.count(t.inode)
                && std::sscanf(t.local.c_str() + colon + 1, "%x", &localPort) == 1 && localPort == port)
                found = true;
        });
    }
    return found;
}

} // namespace kovra::platform
