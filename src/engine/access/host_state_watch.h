// Why a host's picture may be blank or frozen: the session may be locked, another session may own
// the console, the screen saver may run or the display may sleep. The watch keeps the current
// state from the session facts (a 2-second poll on the main thread, and at once on the session's
// lock, unlock and property signals) with whether a secure prompt holds the keyboard (probed at
// most every 10 s: the probe is a momentary keyboard grab the focused client notices), and tells
// its sinks when either changes; payload() is the "hoststate" message viewers are sent.
#pragma once

#include "platform/session_events.h"
#include "platform/session_facts.h"

#include <QTimer>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kovra {

enum class HostState { active, locked, switchedAway, screensaver, displayAsleep, unknown };

struct HostStates {
    static std::string_view rawValue(HostState state);
    /// False only while locked or with the display asleep.
    static bool capturable(HostState state);
    static std::string_view headline(HostState state);
    static std::string_view detail(HostState state);
    /// First match wins: off the console, locked, screen saver, display asleep, else active.
    static HostState classify(const platform::SessionFacts& facts);
    /// {"t":"hoststate","state","capturable","headline","detail","kovraLocked","secureInput"
    /// [,"idleSeconds"][,"curtain"]}: the idle key is left out when there is no reading; "curtain"
    /// (whether the privacy curtain covers this computer's screens) is new, so older viewers skip it.
    static nlohmann::json payload(HostState state, std::optional<long long> idleSeconds, bool kovraLocked,
        bool secureInput, std::optional<bool> curtainUp = std::nullopt);
};

class HostStateWatch {
public:
    struct Services {
        /// The session facts now (none: unreadable, the state is unknown).
        std::function<std::optional<platform::SessionFacts>()> facts;
        /// Whether a secure prompt holds the keyboard now.
        std::function<bool()> secureInput;
        std::function<void(const std::string&)> log;
        std::chrono::milliseconds pollInterval { 2000 };
        /// The shortest time between two secure-prompt probes (readings in between reuse the
        /// last); the process's watch probes at most every 10 s.
        std::chrono::milliseconds secureInputEvery { 0 };
        /// Steady clock (default: the system's).
        std::function<std::chrono::steady_clock::time_point()> clock;
        /// The session's change signals (none: the poll alone).
        std::function<std::unique_ptr<platform::SessionEvents>()> events;
    };
    using Sink = std::function<void(HostState)>;

    /// The process's watch over this desktop ($DISPLAY, logind), logging to the engine log.
    static HostStateWatch& shared();
    explicit HostStateWatch(Services services);

    HostState current() const;
    /// The state the session facts give now, without touching the watch (any thread).
    HostState readNow() const;
    bool secureInput() const;
    /// Sinks are called on the main thread after a change, in the order they were added.
    int addSink(Sink sink);
    void removeSink(int id);
    /// Reads now and polls from then on (main thread); later calls do nothing.
    void start();
    /// One reading: logs and tells the sinks when the state or the secure prompt changed.
    void refresh();

private:
    Services services_;
    mutable std::mutex lock_;
    HostState current_ = HostState::unknown;
    bool secureInput_ = false;
    std::map<int, Sink> sinks_;
    int nextSink_ = 1;
    std::optional<std::chrono::steady_clock::time_point> lastSecureProbe_;
    std::unique_ptr<QTimer> timer_;
    std::unique_ptr<platform::SessionEvents> events_;
};

} // namespace kovra
