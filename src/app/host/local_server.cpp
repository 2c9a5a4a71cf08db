#include "app/host/local_server.h"

#include "app/account/server_key_file.h"
#include "app/shell/log_rotation.h"
#include "platform/paths.h"

#include <qcoro/qcorotimer.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace kovra {

namespace {

constexpr long kLongestFloorMs = 100'000;

bool runnableFile(const std::filesystem::path& path, struct stat* info)
{
    return ::stat(path.c_str(), info) == 0 && S_ISREG(info->st_mode) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

std::string linkWord(LinkClass link)
{
    return link == LinkClass::wifi ? "wifi" : "cable";
}

std::string configFilename(LinkClass link)
{
    return "kovra-playout-floor-" + linkWord(link) + ".yaml";
}

std::filesystem::path lanServerLogPath()
{
    return platform::Paths::logs() / "kovra-desktop-lan-server.log";
}

std::string isoTimeNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::vector<std::string> playoutFloorArgs(LinkClass link, const platform::Defaults& defaults,
    const platform::Environment& environment, const std::filesystem::path& folder, const HostLogLine& log)
{
    bool on = defaults.boolValue("lan_playout_floor");
    if (const auto it = environment.find("KOVRA_PLAYOUT_FLOOR"); it != environment.end()) {
        if (it->second == "1")
            on = true;
        else if (it->second == "0")
            on = false;
    }
    if (!on)
        return {};
    const std::int64_t min
        = defaults.contains("lan_playout_floor_min_ms") ? defaults.integer("lan_playout_floor_min_ms") : 80;
    std::optional<std::int64_t> max;
    if (defaults.contains("lan_playout_floor_max_ms"))
        max = defaults.integer("lan_playout_floor_max_ms");
    const std::string word = linkWord(link);
    if (min <= 0 || min > kLongestFloorMs) {
        log("server: playout floor for " + word + " refused — min " + std::to_string(min)
            + " ms is not between 1 and 100000");
        return {};
    }
    if (max && (*max < min || *max > kLongestFloorMs)) {
        log("server: playout floor for " + word + " refused — max " + std::to_string(*max)
            + " ms is below min " + std::to_string(min) + " ms or above 100000");
        return {};
    }
    std::string yaml = "room:\n  playout_delay:\n    enabled: true\n    min: " + std::to_string(min) + "\n";
    if (max)
        yaml += "    max: " + std::to_string(*max) + "\n";
    const std::filesystem::path file = folder / configFilename(link);
    try {
        ServerKeyFile::writePrivate(yaml, file);
    } catch (const std::exception& error) {
        log("server: playout floor requested for " + word + " but config write failed (" + error.what()
            + ") — launching without it");
        return {};
    }
    return { "--config", file.string() };
}

std::optional<std::filesystem::path> chooseServerExecutable(
    const std::filesystem::path& besideApp, const std::filesystem::path& fallback, uid_t uid)
{
    struct stat info { };
    const std::filesystem::path bundled = besideApp / "zadivur-server";
    if (runnableFile(bundled, &info))
        return bundled;
    if (!fallback.empty() && runnableFile(fallback, &info) && (info.st_uid == 0 || info.st_uid == uid)
        && (info.st_mode & 022) == 0)
        return fallback;
    return std::nullopt;
}

std::unique_ptr<LocalServerProcess> LocalServerProcess::launch(platform::ProcessSpec job, std::string label,
    const std::filesystem::path& logFile, bool mayRotate, HostLogLine log)
{
    platform::Paths::ensurePrivateFolder(logFile.parent_path());
    if (mayRotate)
        LogRotation::rotateIfLarge(logFile, LogRotation::kDefaultLimit);
    const int fd = ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const std::string line = isoTimeNow() + " [" + label + "] launching\n";
        [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
        ::close(fd);
    }
    job.outputFile = logFile;
    job.dieWithParent = true;
    auto child = platform::ChildProcess::start(job);
    return std::unique_ptr<LocalServerProcess>(
        new LocalServerProcess(std::move(child), std::move(label), std::move(log)));
}

LocalServerProcess::LocalServerProcess(
    std::unique_ptr<platform::ChildProcess> child, std::string label, HostLogLine log)
    : child_(std::move(child))
    , pid_(child_->pid())
    , label_(std::move(label))
    , log_(std::move(log))
    , launchedAt_(std::chrono::steady_clock::now())
{
    // A pid descriptor turns readable when the child ends: the end is noticed on the main loop
    // without polling.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ >= 0) {
        notifier_ = new QSocketNotifier(pidfd_, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] { running(); });
    }
}

LocalServerProcess::~LocalServerProcess()
{
    if (notifier_)
        notifier_->setEnabled(false);
    if (pidfd_ >= 0)
        ::close(pidfd_);
    // The child's own destructor stops a child still running (SIGTERM, SIGKILL after 2 s).
}

bool LocalServerProcess::running()
{
    if (child_->poll()) {
        noteEnd();
        return false;
    }
    return true;
}

std::optional<int> LocalServerProcess::terminationStatus()
{
    if (running())
        return std::nullopt;
    const platform::ExitStatus status = *child_->poll();
    return status.exited ? status.code : status.signal;
}

void LocalServerProcess::noteEnd()
{
    if (endLogged_)
        return;
    endLogged_ = true;
    if (notifier_)
        notifier_->setEnabled(false);
    const platform::ExitStatus status = *child_->poll();
    const auto seconds
        = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - launchedAt_)
              .count();
    log_("server: zadivur-server (" + label_ + ") ended with "
        + (status.exited ? "exit status " + std::to_string(status.code)
                         : "signal " + std::to_string(status.signal))
        + " after " + std::to_string(seconds) + "s");
    Q_EMIT ended();
}

QCoro::Task<> LocalServerProcess::stopAwaiting(
    std::chrono::milliseconds grace, std::chrono::milliseconds poll)
{
    if (!running())
        co_return;
    child_->sendSignal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (running() && std::chrono::steady_clock::now() < deadline)
        co_await QCoro::sleepFor(poll);
    if (!running())
        co_return;
    child_->sendSignal(SIGKILL);
    // SIGKILL cannot be refused: the end follows at once, seen through the pid descriptor.
    while (running())
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
}

LocalServerProcess::QuitStop LocalServerProcess::stopBlocking(std::chrono::milliseconds grace, int* killErrno)
{
    if (!running())
        return QuitStop::notRunning;
    child_->sendSignal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!running())
        return QuitStop::exited;
    if (::kill(pid_, SIGKILL) != 0) {
        if (killErrno)
            *killErrno = errno;
        return QuitStop::killFailed;
    }
    child_->waitFor(std::chrono::milliseconds(500));
    running();
    return QuitStop::killed;
}

} // namespace kovra
