#include "platform/process_runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace kovra::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : fd_(fd)
    {
    }
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept
        : fd_(std::exchange(other.fd_, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

Pipe makePipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw ProcessError(std::string("cannot make a pipe: ") + std::strerror(errno));
    return { Fd(fds[0]), Fd(fds[1]) };
}

std::string findProgram(const std::string& program, const Environment& environment)
{
    if (program.empty())
        throw ProcessError("no program given");
    auto runnable = [](const std::string& path) {
        struct stat info { };
        return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (program.find('/') != std::string::npos) {
        if (!runnable(program))
            throw ProcessError(program + ": not an executable file");
        return program;
    }
    std::string search = "/usr/local/bin:/usr/bin:/bin";
    if (auto found = environment.find("PATH"); found != environment.end())
        search = found->second;
    size_t begin = 0;
    while (begin <= search.size()) {
        const size_t end = std::min(search.find(':', begin), search.size());
        const std::string folder = end > begin ? search.substr(begin, end - begin) : ".";
        if (const std::string candidate = folder + "/" + program; runnable(candidate))
            return candidate;
        begin = end + 1;
    }
    throw ProcessError(program + ": not found in PATH");
}

// Descriptors of the child's standard streams; -1 keeps ours.
struct ChildStreams {
    int input = -1;
    int output = -1;
    int error = -1;
};

// Runs in the forked child: only async-signal-safe calls from here to execve.
[[noreturn]] void execChild(const char* path, char* const* argv, char* const* envp,
    const ChildStreams& streams, const char* workingDirectory, bool newProcessGroup, bool dieWithParent,
    pid_t parent, int errorFd)
{
    auto fail = [errorFd]() {
        const int code = errno;
        [[maybe_unused]] auto ignored = ::write(errorFd, &code, sizeof code);
        ::_exit(127);
    };
    if (newProcessGroup)
        ::setpgid(0, 0);
    // This process may have declined transparent huge pages for itself (declineHugePages): the
    // program it starts decides for its own.
    ::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
    if (dieWithParent) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
    }
    // Ignored dispositions and the blocked mask survive execve; the child starts clean.
    struct sigaction dfl { };
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP)
            ::sigaction(signal, &dfl, nullptr); // reserved real-time signals answer EINVAL
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    const int sources[3] = { streams.input, streams.output, streams.error };
    for (int target = 0; target < 3; ++target) {
        const int source = sources[target];
        if (source < 0)
            continue;
        if (source == target) {
            ::fcntl(target, F_SETFD, 0);
        } else if (::dup2(source, target) < 0) {
            fail();
        }
    }
    if (errorFd > 3)
        ::close_range(3, static_cast<unsigned>(errorFd - 1), 0);
    ::close_range(static_cast<unsigned>(std::max(errorFd + 1, 3)), ~0u, 0);
    if (workingDirectory && ::chdir(workingDirectory) != 0)
        fail();
    ::execve(path, argv, envp);
    fail();
    ::_exit(127);
}

struct Started {
    pid_t pid = -1;
};

// Forks and executes; throws ProcessError with the child's errno when execve fails. With
// `detach`, an intermediate child forks the real one and exits, so the system reaps it. A
// detached child given `waitFd` (a process descriptor) first waits, in a session of its own, until
// that process has ended or `waitMs` passed; its exec errors are then no longer reported.
pid_t spawn(const ProcessSpec& job, const ChildStreams& streams, bool detach, int waitFd = -1, int waitMs = 0)
{
    const Environment environment = job.environment ? *job.environment : currentEnvironment();
    const std::string path = findProgram(job.program, environment);

    // Everything the child needs is built before fork: after it, no allocation.
    std::vector<std::string> argStrings;
    argStrings.reserve(job.arguments.size() + 1);
    argStrings.push_back(job.program);
    argStrings.insert(argStrings.end(), job.arguments.begin(), job.arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argStrings)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : environment)
        envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : envStrings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string workingDirectory = job.workingDirectory.string();
    const char* cwd = workingDirectory.empty() ? nullptr : workingDirectory.c_str();

    Pipe errors = makePipe();
    const pid_t parent = ::getpid();
    // No handler of ours may run in the child between fork and the reset of dispositions.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (detach) {
            const pid_t grandchild = ::fork();
            if (grandchild < 0) {
                const int code = errno;
                [[maybe_unused]] auto ignored = ::write(errors.write.get(), &code, sizeof code);
                ::_exit(127);
            }
            if (grandchild > 0)
                ::_exit(0);
            if (waitFd >= 0) {
                ::setsid();
                // The starter stops listening for exec errors now: it may be the one ending.
                ::dup2(streams.input, errors.write.get());
                ::fcntl(errors.write.get(), F_SETFD, FD_CLOEXEC);
                pollfd ended { waitFd, POLLIN, 0 };
                while (::poll(&ended, 1, waitMs) < 0 && errno == EINTR) { }
            }
        }
        execChild(path.c_str(), argv.data(), envp.data(), streams, cwd, job.newProcessGroup,
            job.dieWithParent && !detach, parent, errors.write.get());
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        throw ProcessError(job.program + ": cannot fork: " + std::strerror(forkError));
    errors.write.reset();
    int childErrno = 0;
    ssize_t got;
    do {
        got = ::read(errors.read.get(), &childErrno, sizeof childErrno);
    } while (got < 0 && errno == EINTR);
    if (detach) {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) { }
    }
    if (got == static_cast<ssize_t>(sizeof childErrno)) {
        if (!detach) {
            int ignored = 0;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) { }
        }
        throw ProcessError(job.program + ": cannot run: " + std::strerror(childErrno));
    }
    return pid;
}

ExitStatus statusFrom(int raw)
{
    if (WIFEXITED(raw))
        return { true, WEXITSTATUS(raw), 0 };
    return { false, 0, WIFSIGNALED(raw) ? WTERMSIG(raw) : 0 };
}

std::optional<ExitStatus> reap(pid_t pid, bool block)
{
    int raw = 0;
    pid_t got;
    do {
        got = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid)
        return statusFrom(raw);
    if (got < 0) // not our child any more (someone else reaped it): report it as gone
        return ExitStatus { false, 0, 0 };
    return std::nullopt;
}

Fd openNull()
{
    Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null.get() < 0)
        throw ProcessError(std::string("cannot open /dev/null: ") + std::strerror(errno));
    return null;
}

struct PreparedStreams {
    Fd null;
    Fd file;
    ChildStreams streams;
};

PreparedStreams prepareStreams(const ProcessSpec& job)
{
    PreparedStreams prepared;
    prepared.null = openNull();
    prepared.streams.input = prepared.null.get();
    if (!job.outputFile.empty()) {
        prepared.file = Fd(::open(job.outputFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
        if (prepared.file.get() < 0)
            throw ProcessError(job.outputFile.string() + ": " + std::strerror(errno));
        prepared.streams.output = prepared.streams.error = prepared.file.get();
        return prepared;
    }
    prepared.streams.output = job.standardOutput == ChildOutput::discard ? prepared.null.get() : -1;
    prepared.streams.error = job.standardError == ChildOutput::discard ? prepared.null.get() : -1;
    return prepared;
}

} // namespace

Environment currentEnvironment()
{
    Environment environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const size_t equals = text.find('=');
        if (equals != std::string::npos && equals > 0)
            environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return environment;
}

// ---- ChildProcess

std::unique_ptr<ChildProcess> ChildProcess::start(const ProcessSpec& job)
{
    PreparedStreams prepared = prepareStreams(job);
    std::optional<Pipe> out;
    std::optional<Pipe> err;
    if (job.outputFile.empty() && job.standardOutput == ChildOutput::pipe) {
        out = makePipe();
        prepared.streams.output = out->write.get();
    }
    if (job.outputFile.empty() && job.standardError == ChildOutput::pipe) {
        err = makePipe();
        prepared.streams.error = err->write.get();
    }
    const pid_t pid = spawn(job, prepared.streams, false);
    std::unique_ptr<ChildProcess> child(new ChildProcess(pid, job.newProcessGroup));
    for (auto [pipe, fd] : { std::pair { &out, &child->stdoutFd_ }, std::pair { &err, &child->stderrFd_ } }) {
        if (!*pipe)
            continue;
        (*pipe)->write.reset();
        const int read = (*pipe)->read.get();
        ::fcntl(read, F_SETFL, ::fcntl(read, F_GETFL) | O_NONBLOCK);
        *fd = (*pipe)->read.release();
    }
    return child;
}

ChildProcess::ChildProcess(pid_t pid, bool groupLeader)
    : pid_(pid)
    , groupLeader_(groupLeader)
    , pidFd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))
{
}

ChildProcess::~ChildProcess()
{
    if (!status_)
        stop();
    for (int fd : { stdoutFd_, stderrFd_, pidFd_ }) {
        if (fd >= 0)
            ::close(fd);
    }
}

std::optional<ExitStatus> ChildProcess::poll()
{
    if (!status_)
        status_ = reap(pid_, false);
    return status_;
}

std::optional<ExitStatus> ChildProcess::waitFor(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    while (!poll()) {
        const auto now = Clock::now();
        if (now >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    return status_;
}

ExitStatus ChildProcess::wait()
{
    if (!status_)
        status_ = reap(pid_, true);
    return *status_;
}

bool ChildProcess::sendSignal(int signal)
{
    if (poll())
        return false;
    return ::kill(groupLeader_ ? -pid_ : pid_, signal) == 0;
}

ExitStatus ChildProcess::stop(std::chrono::milliseconds grace)
{
    sendSignal(SIGTERM);
    if (auto ended = waitFor(grace))
        return *ended;
    sendSignal(SIGKILL);
    return wait();
}

// ---- runProcess, startDetached

ProcessResult runProcess(const ProcessSpec& job, std::chrono::milliseconds timeout, std::size_t outputLimit)
{
    Fd null = openNull();
    Pipe out = makePipe();
    Pipe err = job.combineOutput ? Pipe {} : makePipe();
    ChildStreams streams { null.get(), out.write.get(),
        job.combineOutput ? out.write.get() : err.write.get() };
    const pid_t pid = spawn(job, streams, false);
    ChildProcess child(pid, job.newProcessGroup);
    out.write.reset();
    err.write.reset();

    ProcessResult result;
    const auto deadline = Clock::now() + timeout;
    std::optional<Clock::time_point> killAt;
    std::optional<Clock::time_point> drainUntil;
    auto overTime = [&](Clock::time_point now) {
        if (!result.timedOut) {
            result.timedOut = true;
            if (job.stopGrace.count() > 0) {
                child.sendSignal(SIGTERM);
                killAt = now + job.stopGrace;
                return;
            }
        }
        killAt.reset();
        child.sendSignal(SIGKILL);
        drainUntil = now + std::chrono::milliseconds(500);
    };
    Fd* readers[2] = { &out.read, &err.read };
    std::string* sinks[2] = { &result.standardOutput, &result.standardError };
    char buffer[16384];
    for (;;) {
        pollfd fds[2];
        int count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (readers[i]->get() >= 0) {
                fds[count] = { readers[i]->get(), POLLIN, 0 };
                which[count++] = i;
            }
        }
        if (count == 0)
            break;
        const auto now = Clock::now();
        const auto limit = drainUntil ? *drainUntil : killAt ? *killAt : deadline;
        if (now >= limit) {
            if (drainUntil)
                break; // the killed child's own children still hold the pipes
            overTime(now);
            continue;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count() + 1;
        const int ready
            = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(std::min<long long>(wait, 1000)));
        if (ready < 0 && errno != EINTR)
            break;
        for (int k = 0; k < count && ready > 0; ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const int i = which[k];
            const ssize_t got = ::read(readers[i]->get(), buffer, sizeof buffer);
            if (got > 0) {
                std::string& sink = *sinks[i];
                const size_t room = outputLimit > sink.size() ? outputLimit - sink.size() : 0;
                sink.append(buffer, std::min(room, static_cast<size_t>(got)));
            } else if (got == 0 || errno != EINTR) {
                readers[i]->reset();
            }
        }
    }
    // The pipes are closed; the child ends now unless it handed them on and lingers.
    for (int round = 0; round < 3 && !child.poll(); ++round) {
        const auto now = Clock::now();
        const auto limit = killAt ? *killAt : result.timedOut ? now : deadline;
        if (child.waitFor(std::max(std::chrono::milliseconds(0),
                std::chrono::duration_cast<std::chrono::milliseconds>(limit - now))))
            break;
        overTime(Clock::now());
    }
    result.status = child.wait();
    return result;
}

bool startAfterExit(const ProcessSpec& job, std::chrono::milliseconds limit)
{
    const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (self < 0)
        return false;
    bool started = true;
    try {
        PreparedStreams prepared = prepareStreams(job);
        spawn(job, prepared.streams, true, self, static_cast<int>(limit.count()));
    } catch (const ProcessError&) {
        started = false;
    }
    ::close(self);
    return started;
}

bool startDetached(const ProcessSpec& job)
{
    try {
        PreparedStreams prepared = prepareStreams(job);
        spawn(job, prepared.streams, true);
        return true;
    } catch (const ProcessError&) {
        return false;
    }
}

} // namespace kovra::platform
