// The floor: which one participant drives the Mac once viewers use it. One per process, shared
// by every leg; each leg keeps its own refusal latch.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kovra {

/// Thread-safe: every operation holds the floor's lock for its whole body (admit also runs the
/// caller's mayTake and epoch under it). `now` is monotonic uptime seconds, `epoch` Unix seconds.
class Floor {
public:
    enum class Admit { execute, executeTook, drop };
    enum class Outcome { changed, unchanged, refused, announce };

    /// The 22 control verbs only the holder may use once the floor is armed (input is gated as "input").
    static const std::set<std::string, std::less<>>& gatedVerbs();
    /// The process's floor.
    static Floor& shared();

    bool armed() const;
    std::optional<std::string> holder() const;
    std::string holderLabel() const;
    /// Armed, `who` holds it and its last input is under 10 s old (`now` absent: the uptime now).
    bool isActiveHolder(const std::string& who, std::optional<double> now = std::nullopt) const;
    std::uint64_t droppedFor(const std::string& who) const;

    /// The gate for one input packet or gated verb. `who` is the identity the server stamped on
    /// the packet; a sender without one is view-only once the floor is armed.
    Admit admit(const std::optional<std::string>& who, const std::string& name,
        const std::function<bool()>& mayTake, double now, const std::function<int64_t()>& epoch);
    /// Applies one floor message ("take", "status", "release"; anything else changes nothing but
    /// arms the floor).
    Outcome handle(const std::string& who, const std::string& name, const std::string& action, double now,
        int64_t epoch, bool primary);
    /// The floor follows a new lease holder's seat unless a non-primary holder drove within 10 s;
    /// true when the holder changed.
    bool followLease(const std::string& seat, const std::string& name, double now, int64_t epoch);
    void resetForEmptyRoom();
    /// A participant left: its drop count goes and, when it held the floor, the floor is free
    /// (still armed: the other viewers keep the gate they know).
    Outcome onDisconnect(const std::string& who);
    /// As onDisconnect for a viewer of a leg that shuts down; when it held the floor, the floor is
    /// also disarmed, so no gate outlives the session that armed it.
    Outcome onLegShutdown(const std::string& who);
    /// {"t":"floor","holder":…,"name":…,"since":…} or {"t":"floor","holder":null}.
    std::string stateJSON() const;

    /// "status" for a greeting take while more than one device watches, else `action`.
    static std::string effectiveAction(
        const std::string& action, const QByteArray& payload, int devicesAcrossLegs);
    /// The action of a floor message ("" when it has none), or none when the packet is not one.
    static std::optional<std::string> parseAction(const QByteArray& data);

private:
    mutable std::mutex lock_;
    std::optional<std::string> holder_;
    std::string holderName_;
    bool holderPrimary_ = false;
    int64_t since_ = 0;
    std::optional<double> lastInput_;
    bool armed_ = false;
    std::unordered_map<std::string, std::uint64_t> dropped_;
};

/// Per leg: a refused sender hears at most one refusal for its input and one for its other gated
/// verbs per holder, until it is admitted again or leaves. Thread-safe.
class FloorRefusalLatch {
public:
    /// Verbs whose refusals are told every time.
    static const std::set<std::string, std::less<>>& alwaysTold();
    bool shouldTell(
        const std::string& who, const std::string& verb, const std::optional<std::string>& holder);
    void admitted(const std::string& who);
    void left(const std::string& who) { admitted(who); }

private:
    std::mutex lock_;
    std::unordered_map<std::string, std::string> told_;
};

} // namespace kovra
