// The swap shim as the updater writes it, run under dash: each hazard it is built to survive,
// with stand-in copies of the app whose executables /proc shows where the test put them.
#include "app/update/swap_shim.h"
#include "platform/paths.h"
#include "support/temp_home.h"
#include "update_fixtures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kovra {
namespace {

namespace fs = std::filesystem;
using namespace kovra::test::update;

struct ShimRig : ::testing::Test {
    test::TempHome home;
    fs::path root = home.path().toStdString();
    fs::path bundle = root / "opt/kovra-desktop";
    fs::path staging = root / "tmp/VQUpdate-kovra-my-mac-0.4.0-7";
    fs::path staged = staging / "kovra-desktop.app";
    std::vector<std::unique_ptr<platform::ChildProcess>> copies;

    void TearDown() override
    {
        copies.clear();
        // Copies the shim started (detached) from this test's folders.
        for (const fs::path& exe :
            { bundle / "bin/kovra-desktop", fs::path(bundle.string() + ".old/bin/kovra-desktop") })
            for (pid_t pid : copiesOf(exe))
                ::kill(pid, SIGKILL);
    }

    update::ShimValues values(pid_t pid, bool relaunch)
    {
        update::ShimValues v = update::shimValuesFor(bundle, staged, relaunch);
        v.pid = pid;
        v.waitPolls = 5;
        return v;
    }
    // A process id that has ended: the app has quit.
    pid_t endedPid()
    {
        auto child = platform::ChildProcess::start({ .program = "true" });
        child->wait();
        return child->pid();
    }
    // Starts a copy of the app from `tree` with `arguments`; it runs until the test ends.
    pid_t startCopy(const fs::path& tree, std::vector<std::string> arguments = {})
    {
        copies.push_back(platform::ChildProcess::start(
            { .program = (tree / "bin/kovra-desktop").string(), .arguments = std::move(arguments) }));
        const pid_t pid = copies.back()->pid();
        // Running once /proc shows its own executable (not the forking test's).
        for (int i = 0; i < 500
             && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe") != tree / "bin/kovra-desktop";
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pid;
    }
    platform::ProcessResult runShim(const update::ShimValues& v, const platform::Environment& extra = {})
    {
        auto environment = platform::currentEnvironment();
        for (const auto& [key, value] : extra)
            environment[key] = value;
        return run("dash", { "-c", update::shimText(v) }, environment);
    }
    std::string log() const { return readText(platform::Paths::logs() / "kovra-desktop-updater.log"); }
    bool logged(const std::string& message) const
    {
        return log().find("] " + message + "\n") != std::string::npos;
    }
    std::string installedVersion() const
    {
        const auto info = readText(bundle / "share/kovra-desktop/bundle.info");
        const auto at = info.find("CFBundleShortVersionString=");
        return at == std::string::npos ? std::string() : info.substr(at + 27, info.find('\n', at) - at - 27);
    }
};

TEST_F(ShimRig, SwapsInPlaceWithAWayBackAndCleansUp)
{
    makeTree(bundle, "0.3.0", "5");
    makeTree(staged, "0.4.0", "7");
    const pid_t pid = endedPid();
    ASSERT_TRUE(runShim(values(pid, false)).status.succeeded());
    EXPECT_EQ(installedVersion(), "0.4.0");
    EXPECT_TRUE(logged("pid " + std::to_string(pid) + " exited after 0s; swapping")) << log();
    EXPECT_TRUE(logged("installed " + bundle.string() + " (build 7)"));
    EXPECT_TRUE(logged("verified: a bundle is present at " + bundle.string()));
    EXPECT_TRUE(logged("swap only (relaunch=false): install-on-quit path"));
    EXPECT_TRUE(logged("done"));
    EXPECT_FALSE(fs::exists(bundle.string() + ".old"));
    EXPECT_FALSE(fs::exists(bundle.parent_path() / ".kovra-desktop.incoming"));
    EXPECT_FALSE(fs::exists(staging));
    // Each line: "<UTC time> [swap pid <pid>] <message>".
    EXPECT_EQ(log().substr(20, 12 + std::to_string(pid).size()), " [swap pid " + std::to_string(pid) + "]");
}

TEST_F(ShimRig, PathsReachTheShellAsTextOnly)
{
    // Quotes, spaces and substitutions in a folder name stay part of the name.
    bundle = root / "opt/it's $(touch injected) `touch injected2`/kovra-desktop";
    makeTree(bundle, "0.3.0", "5");
    makeTree(staged, "0.4.0", "7");
    const fs::path cwd = fs::current_path();
    fs::current_path(root);
    const bool ran = runShim(values(endedPid(), false)).status.succeeded();
    fs::current_path(cwd);
    ASSERT_TRUE(ran);
    EXPECT_EQ(installedVersion(), "0.4.0") << log();
    EXPECT_FALSE(fs::exists(root / "injected"));
    EXPECT_FALSE(fs::exists(root / "injected2"));
    EXPECT_EQ(update::shellQuoted("it's"), "'it'\\''s'");
}

TEST_F(ShimRig, AnAppThatDoesNotQuitIsLeftAloneAndNothingIsTouched)
{
    makeTree(bundle, "0.3.0", "5");
    makeTree(staged, "0.4.0", "7");
    const pid_t app = startCopy(bundle);
    ASSERT_TRUE(runShim(values(app, true)).status.succeeded());
    EXPECT_TRUE(logged("pid " + std::to_string(app)
        + " still alive after 1s; swap abandoned, staging left for the next attempt"))
        << log();
    EXPECT_EQ(installedVersion(), "0.3.0");
    EXPECT_TRUE(fs::exists(staged));
}

TEST_F(ShimRig, ComparesVersionsFirstAndBuildsOnlyWhenTheyTie)
{
    struct Row {
        const char *iv, *ib, *sv, *sb;
        bool swaps;
        std::string standDown;
    };
    const Row rows[] = {
        { "1.6", "1", "1.5", "9", false, "installed v1.6 is ahead of staged v1.5. Standing down." },
        { "1.5", "10", "1.5", "10", false,
            "installed build 10 is already at or ahead of staged 10. Standing down." },
        { "1.5", "10", "1.5", "11", true, "" },
        { "1.9", "200", "2.0", "3", true, "" },
        { "2.0", "3", "1.9", "200", false, "installed v2.0 is ahead of staged v1.9. Standing down." },
        { "1.10", "1", "1.9", "1", false, "installed v1.10 is ahead of staged v1.9. Standing down." },
        { "2", "4", "2.0.0", "4", false,
            "installed build 4 is already at or ahead of staged 4. Standing down." },
        { "1.5-beta", "5", "1.4", "6", true, "" },
        { "dev", "dev", "nightly", "x", true, "" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.iv) + "(" + row.ib + ") over " + row.sv + "(" + row.sb + ")");
        fs::remove_all(root / "opt");
        fs::remove_all(root / "tmp");
        fs::remove(platform::Paths::logs() / "kovra-desktop-updater.log");
        makeTree(bundle, row.iv, row.ib);
        makeTree(staged, row.sv, row.sb);
        ASSERT_TRUE(runShim(values(endedPid(), false)).status.succeeded());
        EXPECT_EQ(installedVersion(), row.swaps ? row.sv : row.iv);
        if (!row.swaps) {
            EXPECT_TRUE(logged(row.standDown)) << log();
            EXPECT_TRUE(fs::exists(staged));
        }
    }
}

TEST_F(ShimRig, RecoversACutOffSwapAndClearsAFinishedOnesLeftover)
{
    // Cut off between the two moves: only ".old" is there.
    makeTree(bundle.string() + ".old", "0.3.0", "5");
    makeTree(staged, "0.4.0", "7");
    ASSERT_TRUE(runShim(values(endedPid(), false)).status.succeeded());
    EXPECT_TRUE(logged("restored the previous bundle a cut-off swap left at " + bundle.string() + ".old"))
        << log();
    EXPECT_EQ(installedVersion(), "0.4.0");

    // A finished swap's leftover beside the bundle.
    makeTree(bundle.string() + ".old", "0.2.0", "1");
    makeTree(staged, "0.5.0", "8");
    ASSERT_TRUE(runShim(values(endedPid(), false)).status.succeeded());
    EXPECT_TRUE(logged("removed a previous bundle a finished swap left at " + bundle.string() + ".old"))
        << log();
    EXPECT_EQ(installedVersion(), "0.5.0");
}

TEST_F(ShimRig, ASecondShimForTheSameBuildStandsDownAndOpensNoSecondCopy)
{
    makeTree(bundle, "0.3.0", "5");
    makeTree(staged, "0.4.0", "7");
    ASSERT_TRUE(runShim(values(endedPid(), false)).status.succeeded());
    startCopy(bundle);
    ASSERT_TRUE(runShim(values(endedPid(), true)).status.succeeded());
    EXPECT_TRUE(logged("staging is gone: another shim already installed this build. Standing down."))
        << log();
    EXPECT_TRUE(logged("a copy is already running; not opening a second one"));
    EXPECT_EQ(copiesOf(bundle / "bin/kovra-desktop").size(), 1u);
}

TEST_F(ShimRig, ACopyStartedMeanwhileIsLeftAloneButAPermissionProbeIsNot)
{
    makeTree(bundle, "0.3.0", "5");
    makeTree(staged, "0.4.0", "7");
    // Another install's copy of the same name does not count: only this folder's executable.
    const fs::path elsewhere = root / "elsewhere/kovra-desktop";
    makeTree(elsewhere, "0.3.0", "5");
    startCopy(elsewhere);
    const pid_t person = startCopy(bundle);
    ASSERT_TRUE(runShim(values(endedPid(), true), { { "VQU_COPY_WAIT", "1" } }).status.succeeded());
    EXPECT_TRUE(logged("a copy started from " + bundle.string()
        + " while this swap waited and is still running; leaving it and the staging alone (it installs this "
          "build "
          "at its next check)"))
        << log();
    EXPECT_EQ(installedVersion(), "0.3.0");
    EXPECT_TRUE(fs::exists(staged));

    // The permission probe of the same executable is not a person's copy.
    copies.pop_back();
    ASSERT_TRUE(copiesOf(bundle / "bin/kovra-desktop").empty()) << person;
    startCopy(bundle, { "--permission-check" });
    ASSERT_TRUE(runShim(values(endedPid(), true), { { "VQU_COPY_WAIT", "1" } }).status.succeeded());
    EXPECT_EQ(installedVersion(), "0.4.0") << log();
    EXPECT_TRUE(logged("relaunched OK (attempt 1)")) << log();
}

TEST_F(ShimRig, RelaunchesTheNewCopyWithoutTheSessionsSwitches)
{
    makeTree(bundle, "0.3.0", "5");
    makeTree(staged, "0.4.0", "7");
    ASSERT_TRUE(runShim(values(endedPid(), true), { { "KOVRA_CODEC", "h264" }, { "KOVRA_KEEP", "1" } })
                    .status.succeeded());
    EXPECT_TRUE(logged("relaunched OK (attempt 1)")) << log();
    const auto running = copiesOf(bundle / "bin/kovra-desktop");
    ASSERT_EQ(running.size(), 1u);
    const std::string environment = readText("/proc/" + std::to_string(running.front()) + "/environ");
    EXPECT_EQ(environment.find("KOVRA_CODEC="), std::string::npos);
    EXPECT_NE(environment.find("KOVRA_KEEP=1"), std::string::npos);
    // Its own session: the app's quit never takes it along.
    EXPECT_EQ(::getsid(running.front()), running.front());
}

TEST_F(ShimRig, WaitsForTheLockAnotherSwapHolds)
{
    makeTree(bundle, "0.3.0", "5");
    makeTree(staged, "0.4.0", "7");
    const auto v = values(endedPid(), false);
    fs::create_directories(v.caches);
    const int held = ::open(v.lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    struct stat lockInfo { };
    ASSERT_EQ(::fstat(held, &lockInfo), 0);
    auto environment = platform::currentEnvironment();
    auto shim = platform::ChildProcess::start(
        { .program = "dash", .arguments = { "-c", update::shimText(v) }, .environment = environment });
    // The shim is blocked on the lock once the kernel lists it as a waiter on that file.
    const std::string inode = ":" + std::to_string(lockInfo.st_ino) + " ";
    bool waiting = false;
    for (int i = 0; i < 1000 && !waiting; ++i) {
        const std::string locks = readText("/proc/locks");
        for (std::size_t at = locks.find("->"); at != std::string::npos; at = locks.find("->", at + 2)) {
            const std::string line = locks.substr(at, locks.find('\n', at) - at);
            waiting = waiting || line.find(inode) != std::string::npos;
        }
        if (!waiting)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waiting) << "the shim never waited on the lock";
    EXPECT_EQ(installedVersion(), "0.3.0");
    ::close(held);
    ASSERT_TRUE(shim->waitFor(std::chrono::seconds(30)).has_value());
    EXPECT_EQ(installedVersion(), "0.4.0") << log();
}

} // namespace
} // namespace kovra
