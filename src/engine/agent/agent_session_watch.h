// The watch of coding-agent sessions in terminal applications: their hooks post a state to the
// agent listener, and a scan reads each known terminal's window text every few seconds (through
// the accessibility layer) for fixed phrases; a quiet timer turns a working session into "done".
// One state per terminal application; each change that matters goes to the viewers through the
// hub of agent state changes (AgentWatch). Thread-safe.
#pragma once

#include "engine/agent/agent_state_event.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kovra {

class AgentSessionWatch {
public:
    using State = AgentStateEvent::State;

    /// "agentwatch.json": every key optional, a key of another type (or out of range) ignored.
    struct Config {
        std::uint16_t port = 9786;
        double scanInterval = 3;
        double doneAfterQuiet = 12;
        bool enabled = true;
        /// Desktop id → display name, in the order the scan visits them: the terminals that
        /// expose their screen's text on the accessibility bus (VTE's, and Konsole's through Qt).
        std::vector<std::pair<std::string, std::string>> terminals { { "org.gnome.Terminal", "Terminal" },
            { "xfce4-terminal", "Xfce Terminal" }, { "org.xfce.terminal", "Xfce Terminal" },
            { "com.gexperts.Tilix", "Tilix" }, { "terminator", "Terminator" },
            { "mate-terminal", "MATE Terminal" }, { "lxterminal", "LXTerminal" }, { "sakura", "Sakura" },
            { "org.kde.konsole", "Konsole" } };
    };
    /// The file in the product's shared folder; defaults when missing or not an object.
    static Config loadConfig(const std::filesystem::path& file = {});

    struct Services {
        /// Every event, in order; `dataOnly` marks a working report that is never pushed.
        std::function<void(const AgentStateEvent& event, bool dataOnly)> deliver;
        std::function<void(const std::string& line)> log;
        /// The bundle identifier of the frontmost application, when there is one.
        std::function<std::optional<std::string>()> frontmostBundle;
        /// The process of the first running application with this bundle identifier.
        std::function<std::optional<std::int32_t>(const std::string& bundle)> runningApp;
        /// The last 4000 characters of the main window's text of a process, when readable.
        std::function<std::optional<std::string>(std::int32_t pid)> windowTextTail;
        /// Monotonic seconds.
        std::function<double()> now;
    };

    AgentSessionWatch(Config config, Services services);
    ~AgentSessionWatch();

    const Config& config() const { return config_; }
    /// A hook post's whole request text: true for a valid post or any GET.
    bool handleHook(const std::string& request);
    /// The one place an application's state changes; `source` is "hook" or "ax".
    void transition(const std::string& bundle, const std::string& app, State state, const std::string& detail,
        const std::string& next, const std::string& source);
    /// One pass of the scan over the known terminals.
    void scanTick();
    /// Turns a session quiet for longer than doneAfterQuiet into done.
    void quietTick(const std::string& bundle);
    /// Starts the scan thread (a tick every scanInterval); stops with the watch.
    void startScan();
    /// The stored state of an application, when it has one.
    std::optional<State> stateOf(const std::string& bundle) const;

    /// The first open item of the last to-do block drawn in `text` (at most 100 characters).
    static std::string nextStep(const std::string& text);
    /// The state of a hook word ("idle", "working", "needs_input", "done").
    static std::optional<State> stateFromRaw(const std::string& raw);
    static std::string rawValue(State state);

private:
    struct AppState {
        State state = State::idle;
        std::string app;
        double lastWorkingSeen = -1e18;
        double lastChange = -1e18;
    };
    void send(const AgentStateEvent& event, bool dataOnly);

    const Config config_;
    Services services_;
    mutable std::mutex lock_;
    std::map<std::string, AppState> apps_;
    std::mutex scanLock_;
    std::condition_variable scanWake_;
    bool stopping_ = false;
    std::thread scan_;
};

} // namespace kovra
