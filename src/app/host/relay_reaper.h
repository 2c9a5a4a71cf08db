// Finds local media servers left behind by an earlier run of the app and ends them, leaving
// alone every server that is not provably an orphan of ours.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kovra {

/// What the reaper reads of one process from a /proc tree.
struct ProcEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    uid_t uid = 0;
    std::string comm;
    std::filesystem::path executable; // empty when unreadable (another user's process)
    std::vector<std::string> arguments; // argv, empty when unreadable
    std::uint64_t startTime = 0; // clock ticks after boot
};

/// A /proc tree: the real one, or a folder of the same shape in tests.
class ProcTree {
public:
    explicit ProcTree(std::filesystem::path root = "/proc");
    std::vector<pid_t> pids() const;
    std::optional<ProcEntry> entry(pid_t pid) const;
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

/// The facts the reaper judges by.
struct ReapContext {
    pid_t self = 0;
    uid_t uid = 0;
    /// The server executable this install launches; only that one is ours.
    std::filesystem::path ourServer;
    /// The app's own executable: a parent running it is a live copy of the app.
    std::filesystem::path ourApp;
    /// The port this copy's LAN server listens on ("host.serverPort"): a server on another port
    /// belongs to another copy or another setup, never to this one.
    std::uint16_t serverPort = 7880;
};

enum class ReapVerdict { notOurs, ownedByLiveApp, reap };

/// Pure: a server is reaped only when it runs our executable as our user with the LAN server's
/// command line on our port (no --port means 7880) and its parent is not a live copy of the app.
ReapVerdict judgeServer(
    const ProcEntry& server, const std::optional<ProcEntry>& parent, const ReapContext& context);

/// Ends `pid` with SIGKILL only when its start time is still `startTime` (a reused pid is left
/// alone); true when the signal went out.
using ProcessKiller = std::function<bool(pid_t pid, std::uint64_t startTime)>;
ProcessKiller realProcessKiller(const ProcTree& tree);

/// Scans `tree`, logs each decision ("server: left zadivur-server pid P alone — owned by a live
/// Kovra Desktop (pid Q)", "server: reaped orphaned zadivur-server pid P (parent Q)") and kills
/// the orphans; true when it killed at least one.
bool reapOrphanedRelays(const ProcTree& tree, const ReapContext& context, const ProcessKiller& kill,
    const std::function<void(const std::string&)>& log);

} // namespace kovra
