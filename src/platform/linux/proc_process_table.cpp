#include "platform/process_table.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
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

// Socket inode → the first process found holding it (readable descriptors only).
std::map<std::string, std::int32_t> socketOwners()
{
    std::map<std::string, std::int32_t> owners;
    for (const auto pid : pids()) {
        const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
        DIR* dir = ::opendir(fdDir.c_str());
        if (!dir)
            continue;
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
                owners.emplace(std::string(t.substr(8, t.size() - 9)), pid);
        }
        ::closedir(dir);
    }
    return owners;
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
        std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        if (!in)
            continue;
        readAny = true;
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid
                    >> timeout >> inode))
                continue;
            auto l = address(local, v6);
            auto r = address(remote, v6);
            if (!l || !r)
                continue;
            TcpSocketRow row { *l, *r, stateWord(state),
                std::uint32_t(std::strtoul(uid.c_str(), nullptr, 10)), {} };
            if (const auto it = owners.find(inode); it != owners.end() && inode != "0")
                row.pid = it->second;
            rows.push_back(std::move(row));
        }
    }
    if (!readAny)
        return std::nullopt;
    return rows;
}

} // namespace kovra::platform
