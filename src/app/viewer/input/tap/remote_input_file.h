// "remote-input.json": tells hot-key programs on this machine whether the viewer is sending the
// keyboard to a viewed Mac right now. Rewritten atomically on every change and every 5 s while
// forwarding, so a reader can tell a live file from one a dead process left ("updated" older than
// 15 s: stale). Main thread only.
#pragma once

#include "app/viewer/support/viewer_clock.h"

#include <QTimer>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kovra::viewer {

class RemoteInputFile {
public:
    struct State {
        bool forwarding = false;
        std::string level = "off";
        std::string hook = "not-measured";
        bool viewing = false;
        std::string hookPoint = "none";
        int refusedAttempts = 0;
        bool operator==(const State&) const = default;
    };
    using LogSink = std::function<void(const std::string&)>;

    /// The app's writer: the data folder's "remote-input.json", lines to the diagnostics log.
    static RemoteInputFile& shared();
    explicit RemoteInputFile(
        std::filesystem::path file, LogSink log = {}, const Clock& clock = Clock::system());

    const std::filesystem::path& file() const { return file_; }
    /// The producer's live state (none when it is gone); read by the heartbeat only.
    std::function<std::optional<State>()> current;

    /// Writes at once when the state differs from what is on disk.
    void publish(const State& state);
    /// Writes the last state with forwarding and viewing off, and stops the heartbeat for good.
    void shutdown();
    /// One heartbeat tick (the timer's).
    void beat();
    bool heartbeatRunning() const { return timer_.isActive(); }
    void setHeartbeatInterval(std::chrono::milliseconds interval) { timer_.setInterval(interval); }

    /// The file's bytes: compact JSON, keys sorted, "v" 1, "updated" in whole Unix seconds.
    static std::string encode(const State& state, long long pid, std::chrono::system_clock::time_point now);

    /// The writer's self-test on a temporary folder (15 cases, printed); 0 when all pass, else 1.
    static int selftestCLI();

private:
    bool write(const State& state);
    void armHeartbeat();

    std::filesystem::path file_;
    LogSink log_;
    const Clock& clock_;
    std::optional<State> desired_;
    std::optional<State> written_;
    QTimer timer_;
    bool writeErrorLogged_ = false;
    bool shutDown_ = false;
};

} // namespace kovra::viewer
