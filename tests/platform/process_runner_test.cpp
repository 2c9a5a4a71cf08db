#include "platform/process_runner.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using kovra::platform::ChildOutput;
using kovra::platform::ChildProcess;
using kovra::platform::ExitStatus;
using kovra::platform::ProcessError;
using kovra::platform::ProcessSpec;
using kovra::platform::runProcess;
using kovra::platform::startDetached;

namespace {

// While alive, this process ignores SIGTERM and SIGINT and this thread blocks SIGTERM and SIGUSR1:
// the state a parent started under nohup or from a daemon's worker thread can be in.
class HostileSignalState {
public:
    HostileSignalState()
    {
        struct sigaction ignore { };
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGTERM, &ignore, &oldTerm_);
        ::sigaction(SIGINT, &ignore, &oldInt_);
        sigset_t blocked;
        ::sigemptyset(&blocked);
        ::sigaddset(&blocked, SIGTERM);
        ::sigaddset(&blocked, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask_);
    }
    ~HostileSignalState()
    {
        ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
        ::sigaction(SIGTERM, &oldTerm_, nullptr);
        ::sigaction(SIGINT, &oldInt_, nullptr);
    }

private:
    struct sigaction oldTerm_ { };
    struct sigaction oldInt_ { };
    sigset_t oldMask_ {};
};

std::string field(const std::string& status, const std::string& name)
{
    const auto at = status.find(name + ":\t");
    if (at == std::string::npos)
        return "missing";
    const auto begin = at + name.size() + 2;
    return status.substr(begin, status.find('\n', begin) - begin);
}

} // namespace

TEST(ProcessRunnerTest, ChildStartsWithDefaultSignalsAndAnEmptyMask)
{
    HostileSignalState hostile;
    // The child reads its own signal state.
    const auto result = runProcess({ .program = "grep", .arguments = { "^Sig", "/proc/self/status" } }, 10s);
    ASSERT_TRUE(result.status.succeeded()) << result.standardError;
    EXPECT_EQ(field(result.standardOutput, "SigIgn"), "0000000000000000");
    EXPECT_EQ(field(result.standardOutput, "SigBlk"), "0000000000000000");
}

TEST(ProcessRunnerTest, ChildOfAParentIgnoringSigtermStillDiesBySigterm)
{
    HostileSignalState hostile;
    auto child = ChildProcess::start({ .program = "sleep", .arguments = { "30" } });
    ASSERT_TRUE(child);
    // Give the child time to exec, so the signal reaches the program and not the fork.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(child->sendSignal(SIGTERM));
    const auto ended = child->waitFor(10s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, (ExitStatus { false, 0, SIGTERM }));
    EXPECT_FALSE(child->sendSignal(SIGTERM));
}

TEST(ProcessRunnerTest, PassesArgumentsVerbatimWithoutAShell)
{
    const std::vector<std::string> arguments = { "two words", "$(touch /tmp/kovra-pwned)", "; rm -rf ~",
        "'\"", "*", "", "--flag=a b", "tab\there", "line\nbreak" };
    std::vector<std::string> args = { "%s|\\n" };
    args.insert(args.end(), arguments.begin(), arguments.end());
    const auto result = runProcess({ .program = "/usr/bin/printf", .arguments = args }, 10s);
    ASSERT_TRUE(result.status.succeeded());
    std::string expected;
    for (const auto& argument : arguments)
        expected += argument + "|\n";
    EXPECT_EQ(result.standardOutput, expected);
}

TEST(ProcessRunnerTest, ChildGetsExactlyTheGivenEnvironmentAndFolder)
{
    QTemporaryDir folder;
    const auto result = runProcess(
        { .program = "/usr/bin/env", .environment = kovra::platform::Environment { { "ONLY", "this one" } } },
        10s);
    EXPECT_EQ(result.standardOutput, "ONLY=this one\n");

    // The program is looked up in the child's PATH, and starts in the given folder.
    const auto pwd
        = runProcess({ .program = "pwd",
                         .environment = kovra::platform::Environment { { "PATH", "/usr/bin:/bin" } },
                         .workingDirectory = folder.path().toStdString() },
            10s);
    EXPECT_EQ(pwd.standardOutput, folder.path().toStdString() + "\n");
}

TEST(ProcessRunnerTest, ChildSeesOnlyTheStandardDescriptors)
{
    // A descriptor this process opened without close-on-exec must not leak into children.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    const auto result = runProcess(
        { .program = "/usr/bin/test", .arguments = { "-e", "/proc/self/fd/" + std::to_string(leaky) } }, 10s);
    ::close(leaky);
    EXPECT_EQ(result.status, (ExitStatus { true, 1, 0 }));
}

TEST(ProcessRunnerTest, ReportsExitCodesTimeoutsAndMissingPrograms)
{
    EXPECT_EQ(runProcess({ .program = "false" }, 10s).status, (ExitStatus { true, 1, 0 }));

    const auto started = std::chrono::steady_clock::now();
    const auto slow = runProcess({ .program = "sleep", .arguments = { "30" } }, 200ms);
    EXPECT_TRUE(slow.timedOut);
    EXPECT_EQ(slow.status, (ExitStatus { false, 0, SIGKILL }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    // Output beyond the limit is read and dropped, so a chatty child cannot fill our memory.
    const auto chatty
        = runProcess({ .program = "head", .arguments = { "-c", "100000", "/dev/zero" } }, 10s, 1000);
    EXPECT_TRUE(chatty.status.succeeded());
    EXPECT_EQ(chatty.standardOutput.size(), 1000u);

    EXPECT_THROW(ChildProcess::start({ .program = "kovra-no-such-program" }), ProcessError);
    EXPECT_THROW(runProcess({ .program = "/nonexistent/tool" }, 1s), ProcessError);
    EXPECT_THROW(runProcess({ .program = "/etc/hostname" }, 1s), ProcessError); // not executable
    EXPECT_FALSE(startDetached({ .program = "kovra-no-such-program" }));
}

TEST(ProcessRunnerTest, OutputFileIsOwnerOnlyAndDetachedChildrenRunOnTheirOwn)
{
    QTemporaryDir folder;
    const std::string log = folder.filePath("child.log").toStdString();
    auto child = ChildProcess::start({ .program = "/usr/bin/printf",
        .arguments = { "hello" },
        .outputFile = log,
        .newProcessGroup = true });
    EXPECT_EQ(child->wait(), (ExitStatus { true, 0, 0 }));
    struct stat info { };
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    const std::string marker = folder.filePath("detached").toStdString();
    ASSERT_TRUE(startDetached({ .program = "touch", .arguments = { marker } }));
    for (int i = 0; i < 500 && ::access(marker.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
}

TEST(ProcessRunnerTest, DestroyingTheOwnerStopsTheChild)
{
    pid_t pid = 0;
    {
        auto child = ChildProcess::start({ .program = "sleep", .arguments = { "30" } });
        pid = child->pid();
    }
    // Stopped and reaped: the pid names no process any more.
    EXPECT_NE(::kill(pid, 0), 0);
}
