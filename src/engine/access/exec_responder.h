// Remote commands of one leg ("exec.req", "exec.kill"): each command runs through /usr/bin/env
// with its argument vector (never a shell) as a child in a process group of its own, on a strand
// of its own that streams its standard output and error to the viewer that asked and reports its
// end last; time limits and kills end the whole group (SIGTERM, SIGKILL after a grace). Starts,
// ends, time-outs, failed launches and requests the switch refused go to the audit trail.
#pragma once

#include "engine/access/active_report.h"
#include "platform/process_runner.h"

#include <QByteArray>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kovra {

class ExecResponder {
public:
    /// One encoded message for the participant `to`; `holder` is to be released once the message
    /// is sent or dropped (a command's output waits while many of its messages are on the way).
    using Send
        = std::function<void(QByteArray message, const std::string& to, std::shared_ptr<const void> holder)>;
    struct Options {
        Send send;
        /// Engine log lines ("exec: …").
        std::function<void(const std::string&)> log;
        /// The person's switch, read for every request (default: ExecPolicy::isEnabled()).
        std::function<bool()> enabled;
        /// True when the first command starts, false when the last one has ended; never under a lock.
        std::function<void(bool active)> onActiveChanged;
        /// Between SIGTERM and SIGKILL after a time limit, a kill or a termination.
        std::chrono::milliseconds killGrace { 3000 };
        /// The working directory of requests without "cwd" (default: Paths::home()).
        std::filesystem::path home;
        /// The environment commands inherit (default: this process's, read per request).
        std::optional<platform::Environment> environment;
    };

    static constexpr size_t maxConcurrent = 8;
    static constexpr size_t chunkBytes = 12'000;
    static constexpr size_t readBytes = 65'536;
    /// A command's messages on the way to the viewer beyond which its output waits.
    static constexpr int messagesInFlight = 64;

    explicit ExecResponder(Options options);
    /// Ends every command (as terminateAll) and waits for their strands.
    ~ExecResponder();
    ExecResponder(const ExecResponder&) = delete;
    ExecResponder& operator=(const ExecResponder&) = delete;

    /// Takes an "exec.req" or "exec.kill" packet from `requester` (the identity the room stamped,
    /// already checked to be the one in control); false for anything else.
    bool handle(const QByteArray& packet, const std::string& requester);
    /// Every running command gets SIGTERM, and SIGKILL after the grace when it still runs.
    void terminateAll();
    size_t running() const;

    /// "SIGTERM" for 15, "SIG<n>" for numbers without a name of their own.
    static std::string signalName(int signal);
    /// `base` with each pair of `extra` whose name is a variable name copied over it.
    static platform::Environment filteredEnvironment(
        platform::Environment base, const std::map<std::string, std::string>& extra);

private:
    struct Command;
    void start(std::shared_ptr<Command> command);
    void runStrand(const std::shared_ptr<Command>& command);
    void emitOutput(
        const std::shared_ptr<Command>& command, const char* stream, const char* bytes, size_t size);
    void sendTo(const std::shared_ptr<Command>& command, const nlohmann::json& message);
    void refuse(const std::string& id, const std::string& requester, const std::string& reason);
    /// Removes the command from the table; the active report when it was the last.
    void finish(const std::string& id, const Command* command);
    void kill(const std::string& id);
    void reapStrands(bool all);
    void log(const std::string& line) const;
    /// Tells onActiveChanged when the table went from empty to not empty or back.
    void reportActive();

    const Options o_;
    ActiveReport activeReport_; // its lock is taken before lock_, never the other way
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<Command>> running_;
    std::vector<std::pair<std::shared_ptr<Command>, std::thread>> strands_;
};

} // namespace kovra
