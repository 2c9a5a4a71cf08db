// The local media server as a child of the host: which executable, its launch arguments and
// log, and its stop (SIGTERM, then SIGKILL within a bound).
#pragma once

#include "platform/defaults.h"
#include "platform/process_runner.h"

#include <QObject>
#include <QSocketNotifier>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kovra {

using HostLogLine = std::function<void(const std::string&)>;

/// The two kinds of link a local media server serves.
enum class LinkClass { wifi, cable };
/// "wifi" or "cable".
std::string linkWord(LinkClass link);
/// "kovra-playout-floor-<link>.yaml".
std::string configFilename(LinkClass link);

/// The log both local servers write to: <Logs>/kovra-desktop-lan-server.log.
std::filesystem::path lanServerLogPath();

/// Extra server arguments for the playout floor: "--config" and the written configuration, or
/// none. On/off from KOVRA_PLAYOUT_FLOOR ("1"/"0", read from `environment`), else the setting
/// "lan_playout_floor"; the floor's milliseconds from "lan_playout_floor_min_ms" (default 80) and,
/// when set, "lan_playout_floor_max_ms". A minimum of 0 or less, a maximum below the minimum, or
/// either above 100000 ms is refused with a log line.
std::vector<std::string> playoutFloorArgs(LinkClass link, const platform::Defaults& defaults,
    const platform::Environment& environment, const std::filesystem::path& folder, const HostLogLine& log);

/// The server executable: "zadivur-server" in `besideApp` when it is a runnable file, else
/// `fallback` only when it is a runnable regular file owned by root or by `uid` and writable by
/// no group or other (it is handed the LAN secret); absent otherwise.
std::optional<std::filesystem::path> chooseServerExecutable(
    const std::filesystem::path& besideApp, const std::filesystem::path& fallback, uid_t uid);

/// One running local media server. Its output is appended to the server log, which gets the line
/// "<ISO time> [<label>] launching" first; when it ends, one line "server: zadivur-server
/// (<label>) ended with signal|exit status <n> after <s>s" is logged. The child dies with the
/// app (parent-death signal). Main thread only.
class LocalServerProcess : public QObject {
    Q_OBJECT
public:
    /// `job`'s output goes to `logFile`, rotated to "<logFile>.1" first when above 8 MiB and
    /// `mayRotate`. Throws platform::ProcessError when the program cannot start.
    static std::unique_ptr<LocalServerProcess> launch(platform::ProcessSpec job, std::string label,
        const std::filesystem::path& logFile, bool mayRotate, HostLogLine log);
    ~LocalServerProcess() override;

    pid_t pid() const { return pid_; }
    bool running();
    /// How the server ended: its exit code, else the signal that ended it; none while it runs.
    std::optional<int> terminationStatus();

    /// SIGTERM, polled every `poll` for up to `grace`, then SIGKILL; resumes once it has ended.
    /// Never blocks the thread.
    QCoro::Task<> stopAwaiting(std::chrono::milliseconds grace = std::chrono::milliseconds(3000),
        std::chrono::milliseconds poll = std::chrono::milliseconds(50));

    enum class QuitStop { notRunning, exited, killed, killFailed };
    /// Blocking stop for quit: SIGTERM, 20 ms polls until `grace`, then SIGKILL; `killErrno` gets
    /// the errno of a failed SIGKILL.
    QuitStop stopBlocking(std::chrono::milliseconds grace, int* killErrno = nullptr);

Q_SIGNALS:
    void ended();

private:
    LocalServerProcess(std::unique_ptr<platform::ChildProcess> child, std::string label, HostLogLine log);
    void noteEnd();

    std::unique_ptr<platform::ChildProcess> child_;
    pid_t pid_;
    std::string label_;
    HostLogLine log_;
    std::chrono::steady_clock::time_point launchedAt_;
    int pidfd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    bool endLogged_ = false;
};

/// "2026-12-16T21:20:00Z": the current UTC time in ISO 8601.
std::string isoTimeNow();

} // namespace kovra
