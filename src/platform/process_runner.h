// Child programs: started from an argument vector (never through a shell) with an explicit
// environment, default signal dispositions and an empty signal mask.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kovra::platform {

/// How a child ended: a normal exit with `code`, or a signal.
struct ExitStatus {
    bool exited = false;
    int code = 0;
    int signal = 0;
    bool succeeded() const { return exited && code == 0; }
    bool operator==(const ExitStatus&) const = default;
};

using Environment = std::map<std::string, std::string>;
/// A copy of this process's environment.
Environment currentEnvironment();

/// Where a child's standard output or error goes: /dev/null, ours, or a pipe the caller reads
/// (ChildProcess only; see takeStandardOutput()).
enum class ChildOutput { discard, inherit, pipe };

/// What to start. Every child gets standard input from /dev/null, only the descriptors 0-2, all
/// signals at their default disposition and no blocked signals, whatever this process ignores
/// or blocks.
struct ProcessSpec {
    /// An absolute path, or a name looked up in the child environment's PATH (else ours).
    std::string program {};
    /// argv[1] on, passed exactly as they are.
    std::vector<std::string> arguments {};
    /// The child's whole environment; absent: a copy of ours taken at the start.
    std::optional<Environment> environment {};
    /// Empty: ours.
    std::filesystem::path workingDirectory {};
    ChildOutput standardOutput = ChildOutput::discard;
    ChildOutput standardError = ChildOutput::inherit;
    /// When set, standard output and error are appended to this file (created 0600) instead.
    std::filesystem::path outputFile {};
    /// The child leads a process group of its own (signals then go to the whole group).
    bool newProcessGroup = false;
    /// The child gets SIGKILL when the thread that started it ends (Linux's parent-death signal
    /// follows the starting thread, so start such children from a long-lived thread).
    bool dieWithParent = false;
    /// runProcess only: standard output and error share one pipe, so they arrive interleaved in
    /// the order written (all of it in `standardOutput`).
    bool combineOutput = false;
    /// runProcess only: past the time limit the child gets SIGTERM and, when it has not ended
    /// within this grace, SIGKILL. Zero: SIGKILL at once.
    std::chrono::milliseconds stopGrace {};
};

/// The program could not be found or started; what() says which and why.
class ProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ProcessResult;
ProcessResult runProcess(const ProcessSpec& job, std::chrono::milliseconds timeout, std::size_t outputLimit);

/// A running child owned by this object. Destroying it stops the child (SIGTERM, SIGKILL after
/// two seconds) and reaps it. Not thread-safe: one owner thread at a time.
class ChildProcess {
public:
    /// Throws ProcessError when the program cannot be found or executed.
    static std::unique_ptr<ChildProcess> start(const ProcessSpec& job);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    /// The exit status once the child has ended, without waiting.
    std::optional<ExitStatus> poll();
    /// Waits at most `timeout` for the end.
    std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout);
    ExitStatus wait();
    /// Sends `signal` to the child (to its group when it leads one); false once it has ended.
    bool sendSignal(int signal);
    /// SIGTERM, then SIGKILL when it has not ended within `grace`; returns how it ended.
    ExitStatus stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

    /// The non-blocking, close-on-exec read end of the child's standard output (error) when the
    /// job asked for ChildOutput::pipe; the caller owns and closes it. -1 otherwise or once taken.
    int takeStandardOutput() { return std::exchange(stdoutFd_, -1); }
    int takeStandardError() { return std::exchange(stderrFd_, -1); }
    /// A descriptor that polls readable once the child has ended (a process descriptor; the
    /// child is reaped only by poll()/wait()). Owned by this object; -1 when the system has none.
    int endedDescriptor() const { return pidFd_; }

private:
    friend ProcessResult runProcess(const ProcessSpec&, std::chrono::milliseconds, std::size_t);
    ChildProcess(pid_t pid, bool groupLeader);
    pid_t pid_;
    bool groupLeader_;
    std::optional<ExitStatus> status_;
    int stdoutFd_ = -1;
    int stderrFd_ = -1;
    int pidFd_ = -1;
};

struct ProcessResult {
    ExitStatus status;
    std::string standardOutput;
    std::string standardError;
    /// The child ran past the time limit and was stopped.
    bool timedOut = false;
};

/// Runs the child to its end, collecting at most `outputLimit` bytes of each output stream (the
/// rest is read and dropped), killing it when it runs past `timeout`. `job`'s output settings
/// are not used. Throws ProcessError when it cannot start.
ProcessResult runProcess(
    const ProcessSpec& job, std::chrono::milliseconds timeout, std::size_t outputLimit = 1 << 20);

/// Starts the child and leaves it running on its own (the system reaps it); false when it could
/// not be started.
bool startDetached(const ProcessSpec& job);

/// Starts the child detached, in a session of its own, once this process has ended (or `limit`
/// has passed): how the app starts itself again. False when the program cannot be found; a later
/// exec failure is not reported.
bool startAfterExit(const ProcessSpec& job, std::chrono::milliseconds limit);

} // namespace kovra::platform
