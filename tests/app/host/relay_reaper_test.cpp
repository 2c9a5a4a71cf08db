#include "app/host/relay_reaper.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using kovra::ProcTree;
using kovra::ReapContext;

namespace {

constexpr uid_t kUs = 1000;
constexpr uid_t kOther = 1001;
constexpr pid_t kSelf = 500;

// A /proc tree in a temporary folder: stat, status, cmdline and an exe link per process.
struct FakeProc {
    QTemporaryDir dir;
    std::filesystem::path root { dir.path().toStdString() + "/proc" };
    std::filesystem::path ourServer { dir.path().toStdString() + "/install/zadivur-server" };
    std::filesystem::path otherServer { dir.path().toStdString() + "/elsewhere/zadivur-server" };
    std::filesystem::path ourApp { dir.path().toStdString() + "/install/kovra-desktop" };

    FakeProc()
    {
        for (const auto& file : { ourServer, otherServer, ourApp }) {
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file) << "binary";
        }
    }

    void add(pid_t pid, pid_t parent, uid_t uid, const std::string& comm, const std::filesystem::path& exe,
        const std::vector<std::string>& argv, std::uint64_t start = 4242)
    {
        const auto dir = root / std::to_string(pid);
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "stat") << pid << " (" << comm << ") S " << parent
                                    << " 1 1 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 " << start << " 0 0\n";
        std::ofstream(dir / "status")
            << "Name:\t" << comm << "\nUid:\t" << uid << "\t" << uid << "\t" << uid << "\t" << uid << "\n";
        std::ofstream cmdline(dir / "cmdline", std::ios::binary);
        for (const auto& a : argv)
            cmdline << a << '\0';
        if (!exe.empty())
            std::filesystem::create_symlink(exe, dir / "exe");
    }

    ReapContext context() const { return { kSelf, kUs, ourServer, ourApp }; }
};

TEST(RelayReaper, KillsOnlyOurOrphanedLanServers)
{
    FakeProc proc;
    const std::vector<std::string> lan { "zadivur-server", "--bind", "0.0.0.0", "--node-ip", "127.0.0.1" };
    proc.add(kSelf, 1, kUs, "kovra-desktop", proc.ourApp, { "kovra-desktop" });
    proc.add(600, 1, kUs, "kovra-desktop", proc.ourApp, { "kovra-desktop" }); // another live copy
    proc.add(700, 1, kUs, "bash", "/bin/bash", { "bash" });

    struct Case {
        const char* what;
        pid_t pid, parent;
        uid_t uid;
        std::filesystem::path exe;
        std::vector<std::string> argv;
        bool reaped;
        const char* line; // expected log fragment, or null
    };
    const Case cases[] = {
        { "ours, orphaned (parent gone to init)", 101, 1, kUs, proc.ourServer, lan, true,
            "server: reaped orphaned zadivur-server pid 101 (parent 1)" },
        { "ours, parent is a plain shell", 102, 700, kUs, proc.ourServer, lan, true, "pid 102 (parent 700)" },
        { "ours, explicit --port 7880", 103, 1, kUs, proc.ourServer,
            { "zadivur-server", "--port", "7880", "--bind", "0.0.0.0" }, true, "pid 103" },
        { "our child", 104, kSelf, kUs, proc.ourServer, lan, false,
            "server: left zadivur-server pid 104 alone — owned by a live Kovra Desktop (pid 500)" },
        { "another live copy's child", 105, 600, kUs, proc.ourServer, lan, false, "pid 105 alone" },
        { "another user's server", 106, 1, kOther, proc.ourServer, lan, false, nullptr },
        { "another install's server", 107, 1, kUs, proc.otherServer, lan, false, nullptr },
        { "a test server on its own port", 108, 1, kUs, proc.ourServer,
            { "zadivur-server", "--bind", "127.0.0.1", "--port", "43210" }, false, nullptr },
        { "the cable server", 109, 1, kUs, proc.ourServer,
            { "zadivur-server", "--bind", "10.0.0.2", "--port=7890" }, false, nullptr },
        { "exe unreadable", 110, 1, kUs, {}, lan, false, nullptr },
    };
    for (const Case& c : cases)
        proc.add(c.pid, c.parent, c.uid, "zadivur-server", c.exe, c.argv);

    std::vector<pid_t> killed;
    std::vector<std::string> lines;
    const bool any = kovra::reapOrphanedRelays(
        ProcTree(proc.root), proc.context(),
        [&](pid_t pid, std::uint64_t start) {
            EXPECT_EQ(start, 4242u);
            killed.push_back(pid);
            return true;
        },
        [&](const std::string& line) { lines.push_back(line); });
    EXPECT_TRUE(any);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(std::count(killed.begin(), killed.end(), c.pid), c.reaped ? 1 : 0);
        const std::string pidText = "pid " + std::to_string(c.pid) + " ";
        const auto said = std::find_if(lines.begin(), lines.end(),
            [&](const std::string& l) { return l.find(pidText) != std::string::npos; });
        if (c.line) {
            ASSERT_NE(said, lines.end());
            EXPECT_NE(said->find(c.line), std::string::npos) << *said;
        } else {
            EXPECT_EQ(said, lines.end()) << *said;
        }
    }
}

// A copy whose settings move its LAN server off 7880 ("host.serverPort") reaps the orphans on its
// port, and leaves the servers of the default port, of other ports and of another live copy
// alone without a word: they are another copy's (two copies side by side, each with its own
// settings, must not judge each other's servers).
TEST(RelayReaper, AMovedServerPortJudgesOnlyTheServersOnThatPort)
{
    FakeProc proc;
    proc.add(kSelf, 1, kUs, "kovra-desktop", proc.ourApp, { "kovra-desktop" });
    proc.add(600, 1, kUs, "kovra-desktop", proc.ourApp, { "kovra-desktop" }); // another live copy
    const std::vector<std::string> lan { "zadivur-server", "--bind", "127.0.0.1", "--node-ip", "127.0.0.1" };
    const auto on = [](const std::string& port) {
        return std::vector<std::string> { "zadivur-server", "--bind", "127.0.0.1", "--port", port };
    };
    struct Case {
        const char* what;
        pid_t pid, parent;
        std::vector<std::string> argv;
        bool reaped;
        const char* line;
    };
    const Case cases[] = {
        { "orphan on our port", 201, 1, on("43210"), true, "reaped orphaned zadivur-server pid 201" },
        { "orphan on our port, one word", 202, 1, { "zadivur-server", "--port=43210" }, true, "pid 202" },
        { "orphan on the default port", 203, 1, lan, false, nullptr },
        { "orphan on another port", 204, 1, on("43211"), false, nullptr },
        { "another copy's server on the default port", 205, 600, lan, false, nullptr },
        { "another copy's server on its own port", 206, 600, on("43211"), false, nullptr },
        { "a live copy's server on our port", 207, 600, on("43210"), false, "pid 207 alone" },
    };
    for (const Case& c : cases)
        proc.add(c.pid, c.parent, kUs, "zadivur-server", proc.ourServer, c.argv);
    ReapContext context = proc.context();
    context.serverPort = 43210;

    std::vector<pid_t> killed;
    std::vector<std::string> lines;
    kovra::reapOrphanedRelays(
        ProcTree(proc.root), context,
        [&](pid_t pid, std::uint64_t) {
            killed.push_back(pid);
            return true;
        },
        [&](const std::string& line) { lines.push_back(line); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(std::count(killed.begin(), killed.end(), c.pid), c.reaped ? 1 : 0);
        const std::string pidText = "pid " + std::to_string(c.pid) + " ";
        const auto said = std::find_if(lines.begin(), lines.end(),
            [&](const std::string& l) { return l.find(pidText) != std::string::npos; });
        if (c.line) {
            ASSERT_NE(said, lines.end());
            EXPECT_NE(said->find(c.line), std::string::npos) << *said;
        } else {
            EXPECT_EQ(said, lines.end()) << *said;
        }
    }
}

// A process that ends while its files are read answers the read with an error (ESRCH); a folder
// in a file's place answers the same way (EISDIR). The read counts as nothing read, and the scan
// goes on past it (it used to throw out of the scan and end the host).
TEST(RelayReaper, AFileThatFailsToReadEndsNeitherTheScanNorTheHost)
{
    FakeProc proc;
    const std::vector<std::string> lan { "zadivur-server", "--bind", "0.0.0.0" };
    proc.add(kSelf, 1, kUs, "kovra-desktop", proc.ourApp, { "kovra-desktop" });
    for (const char* file : { "stat", "status", "cmdline" }) {
        const pid_t pid = 200 + pid_t(std::strlen(file));
        proc.add(pid, 1, kUs, "zadivur-server", proc.ourServer, lan);
        std::filesystem::remove(proc.root / std::to_string(pid) / file);
        std::filesystem::create_directory(proc.root / std::to_string(pid) / file);
    }
    proc.add(300, 1, kUs, "zadivur-server", proc.ourServer, lan);
    const ProcTree tree(proc.root);
    EXPECT_FALSE(tree.entry(204)) << "an unreadable stat still made an entry";
    EXPECT_FALSE(tree.entry(206)) << "an unreadable status still made an entry";
    std::vector<pid_t> killed;
    kovra::reapOrphanedRelays(
        tree, proc.context(),
        [&](pid_t pid, std::uint64_t) {
            killed.push_back(pid);
            return true;
        },
        [](const std::string&) {});
    EXPECT_EQ(std::count(killed.begin(), killed.end(), 300), 1) << "the scan stopped at the unreadable ones";
}

// The real killer pins the process first and checks its start time, so a number reused by a
// newer process is never signalled.
TEST(RelayReaper, RealKillerChecksTheStartTimeFirst)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const ProcTree tree;
    const auto entry = tree.entry(child);
    ASSERT_TRUE(entry.has_value());
    const auto kill = kovra::realProcessKiller(tree);
    EXPECT_FALSE(kill(child, entry->startTime + 1));
    EXPECT_EQ(::kill(child, 0), 0) << "still alive";
    EXPECT_TRUE(kill(child, entry->startTime));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

} // namespace
