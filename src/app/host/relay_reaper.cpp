#include "app/host/relay_reaper.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

namespace kovra {

namespace {

constexpr const char* kServerName = "zadivur-server";

// A process may end while its files are read, and the read then fails (ESRCH): the stream's own
// insertion turns that into a failed state, where reading through an iterator would throw. An
// empty file reads as none too.
std::optional<std::string> readText(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    if (!(text << in.rdbuf()))
        return std::nullopt;
    return text.str();
}

// The LAN server is launched with --port only off the default 7880; a server on any other port
// than ours is someone else's (the cable server, another copy with its own settings, a test).
bool isLanCommandLine(const std::vector<std::string>& arguments, std::uint16_t port)
{
    const std::string ours = std::to_string(port);
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--port")
            return i + 1 < arguments.size() && arguments[i + 1] == ours;
        if (a.rfind("--port=", 0) == 0)
            return a == "--port=" + ours;
    }
    return port == 7880;
}

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b)
{
    if (a.empty() || b.empty())
        return false;
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) || a == b;
}

} // namespace

ProcTree::ProcTree(std::filesystem::path root)
    : root_(std::move(root))
{
}

std::vector<pid_t> ProcTree::pids() const
{
    std::vector<pid_t> out;
    std::error_code error;
    for (std::filesystem::directory_iterator it(root_, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.empty()
            && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })
            && name.size() < 10)
            out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<ProcEntry> ProcTree::entry(pid_t pid) const
{
    const std::filesystem::path dir = root_ / std::to_string(pid);
    const auto stat = readText(dir / "stat");
    const auto status = readText(dir / "status");
    if (!stat || !status)
        return std::nullopt;
    ProcEntry e;
    e.pid = pid;
    // "pid (comm) state ppid ..."; comm may hold spaces and parentheses, so split at the last ')'.
    const auto open = stat->find('(');
    const auto close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    e.comm = stat->substr(open + 1, close - open - 1);
    std::istringstream fields(stat->substr(close + 1));
    std::vector<std::string> rest { std::istream_iterator<std::string>(fields),
        std::istream_iterator<std::string>() };
    // rest[0] is field 3 (state): ppid is field 4, starttime field 22.
    if (rest.size() < 20)
        return std::nullopt;
    try {
        e.parent = static_cast<pid_t>(std::stol(rest[1]));
        e.startTime = std::stoull(rest[19]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::istringstream lines(*status);
    bool haveUid = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream ids(line.substr(4));
            long real = -1;
            haveUid = static_cast<bool>(ids >> real) && real >= 0;
            e.uid = static_cast<uid_t>(real);
            break;
        }
    }
    if (!haveUid)
        return std::nullopt;
    std::error_code error;
    e.executable = std::filesystem::read_symlink(dir / "exe", error);
    if (error)
        e.executable.clear();
    if (const auto cmdline = readText(dir / "cmdline")) {
        std::string current;
        for (const char c : *cmdline) {
            if (c == '\0') {
                e.arguments.push_back(current);
                current.clear();
            } else {
                current += c;
            }
        }
        if (!current.empty())
            e.arguments.push_back(current);
    }
    return e;
}

ReapVerdict judgeServer(
    const ProcEntry& server, const std::optional<ProcEntry>& parent, const ReapContext& context)
{
    if (server.pid == context.self || server.comm != kServerName || server.uid != context.uid
        || !sameFile(server.executable, context.ourServer)
        || !isLanCommandLine(server.arguments, context.serverPort))
        return ReapVerdict::notOurs;
    const bool parentIsApp = server.parent == context.self
        || (parent && parent->uid == context.uid && sameFile(parent->executable, context.ourApp));
    return parentIsApp ? ReapVerdict::ownedByLiveApp : ReapVerdict::reap;
}

ProcessKiller realProcessKiller(const ProcTree& tree)
{
    return [tree](pid_t pid, std::uint64_t startTime) {
        // A pid descriptor pins the process: once the start time matches through it, the signal
        // cannot reach a newer process that reused the number.
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0)
            return false;
        const auto now = tree.entry(pid);
        bool sent = false;
        if (now && now->startTime == startTime)
            sent = ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
        ::close(fd);
        return sent;
    };
}

bool reapOrphanedRelays(const ProcTree& tree, const ReapContext& context, const ProcessKiller& kill,
    const std::function<void(const std::string&)>& log)
{
    bool killed = false;
    for (const pid_t pid : tree.pids()) {
        const auto server = tree.entry(pid);
        if (!server || server->comm != kServerName)
            continue;
        const auto parent = tree.entry(server->parent);
        switch (judgeServer(*server, parent, context)) {
        case ReapVerdict::notOurs:
            break;
        case ReapVerdict::ownedByLiveApp:
            log("server: left zadivur-server pid " + std::to_string(pid)
                + " alone — owned by a live Kovra Desktop (pid " + std::to_string(server->parent) + ")");
            break;
        case ReapVerdict::reap:
            if (kill(pid, server->startTime)) {
                killed = true;
                log("server: reaped orphaned zadivur-server pid " + std::to_string(pid) + " (parent "
                    + std::to_string(server->parent) + ")");
            }
            break;
        }
    }
    return killed;
}

} // namespace kovra
