// Automatic diagnostics uploads: sent at telling moments (hosting starts, a heartbeat, a session
// ends, a remote nudge), spaced per kind of reason; requests inside a kind's spacing are held and
// summed up by one trailing upload. The clock, the sender and the timer are injected.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kovra {

class AutoDiag {
public:
    using Done = std::function<void(std::optional<std::string> code)>;
    struct Services {
        std::function<void(const std::string&)> log;
        /// Seconds on a steady clock.
        std::function<double()> now;
        /// Uploads the bundle with this reason; `done` gets the service's code (none: failed).
        std::function<void(const std::string& reason, Done done)> send;
        /// This machine is a lab probe (virtual machine, or a build that cannot hold grants).
        std::function<bool()> labProbe;
        /// Runs `work` once after `seconds` (on the same thread).
        std::function<void(double seconds, std::function<void()> work)> after;
    };

    explicit AutoDiag(Services services);

    /// The kind of a reason: its text up to the first space.
    static std::string kindOf(const std::string& reason);
    /// Least spacing of a kind in seconds ("host-start" and "session-short": 600); none: unspaced.
    static std::optional<double> spacing(const std::string& kind);

    void send(const std::string& reason);
    bool sending() const { return sending_; }
    int held(const std::string& kind) const;

    /// The post-session upload's reason: "session-short" under 60 s, else "session-end", with
    /// " dur=<s>s"; none when only health probes looked in.
    static std::optional<std::string> sessionReason(long long seconds, bool sawPerson, bool probeJoined);

private:
    void hold(const std::string& kind, double window, std::optional<double> sentAgo);

    Services services_;
    bool sending_ = false;
    std::map<std::string, double> lastByKind_;
    std::map<std::string, int> held_;
    /// Per kind: the generation of its pending trailing upload (a success cancels it).
    std::map<std::string, int> trailing_;
    int generation_ = 0;
    /// Expires with the object: late answers and timers then do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kovra
