// Screen control granted to one agent requester for some minutes, and the thread-safe store of
// what the agent verbs must know of it: the live lease or the ask for one, the quiet period after
// an end, why the last lease ended, where the agent recently put the cursor.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra {

struct ControlLease {
    using Clock = std::chrono::system_clock;
    std::string id; ///< 16 lowercase hex digits from the secure generator
    std::string requester;
    std::string reason;
    Clock::time_point grantedAt;
    Clock::time_point expiresAt;
    bool personApproved = false;
    bool operator==(const ControlLease&) const = default;

    /// A new lease of `minutes` from `now` with a fresh id.
    static ControlLease grant(
        std::string requester, std::string reason, int minutes, bool personApproved, Clock::time_point now);
    /// {"id","requester","reason","personApproved","secondsLeft"} (never below 0).
    nlohmann::json json(Clock::time_point now) const;
};

class ControlLeaseStore {
public:
    using Clock = ControlLease::Clock;
    /// How long a cursor point of the agent counts (seconds).
    static constexpr double kAgentPointLife = 2;
    struct Point {
        double x = 0;
        double y = 0;
        bool operator==(const Point&) const = default;
    };

    static ControlLeaseStore& shared();

    /// True while an ask is pending or a lease is recorded (expired or not).
    bool guarded() const;
    /// Clears a lease whose time ran out (saying so in lastEnd); the live lease or none.
    std::optional<ControlLease> active(Clock::time_point now);
    /// Takes the lease out; with `quietSeconds` > 0 a quiet period starts. The lease ended.
    std::optional<ControlLease> end(const std::string& why, double quietSeconds, Clock::time_point now);
    void quiet(double seconds, const std::string& because, Clock::time_point now);
    /// Records a new lease (screen control's grant).
    void setLease(ControlLease lease);
    void setPending(bool pending);
    /// A point in top-left-origin desktop coordinates; stored bottom-left-origin.
    void noteAgentCursor(Point topLeft, double mainHeight, Clock::time_point now);
    /// Points at most kAgentPointLife old, oldest first.
    std::vector<Point> recentAgentPoints(Clock::time_point now) const;
    std::string lastEnd() const;
    /// The end of the quiet period and why it began (none when no quiet period was started).
    std::optional<std::pair<Clock::time_point, std::string>> quietPeriod() const;

private:
    mutable std::mutex lock_;
    std::optional<ControlLease> lease_;
    std::optional<Clock::time_point> quietUntil_;
    std::string quietReason_;
    std::vector<std::pair<Point, Clock::time_point>> agentPoints_;
    bool pending_ = false;
    std::string lastEnd_;
};

} // namespace kovra
