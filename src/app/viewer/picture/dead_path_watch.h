// Tells within a few seconds whether the session's selected media path still carries packets, when
// to ask the host for a sign of life, and when the path is dead, with a sentence saying why. Pure:
// the session feeds it one reading per link tick and acts on the verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kovra::viewer {

struct DeadPathWatch {
    /// A reading of the path: its packet counters, or where the media stack reports none, what
    /// arrived of the host at all (frames shown and answers to pings) with pairID "picture".
    struct Sample {
        double at = 0; ///< the statistics report's own timestamp
        std::optional<std::uint64_t> rx; ///< everything received on the path so far
        std::optional<std::uint64_t> tx; ///< connectivity checks sent so far
        std::optional<std::string> pairID;
        /// Where the reader knows when something last arrived (the picture: its last frame or
        /// answer), on `at`'s clock: a fresh look counts the silence from there, not from itself.
        std::optional<double> movedAt;
        bool operator==(const Sample&) const = default;
    };

    struct Verdict {
        enum class Kind { disarmed, alive, askPing, waiting, unmeasured, dead };
        Kind kind = Kind::disarmed;
        std::string why; ///< for `unmeasured` and `dead`
        /// For `dead`: how long nothing has arrived (the picture went dark that long ago).
        double silentFor = 0;
        bool operator==(const Verdict&) const = default;
    };

    std::optional<Sample> lastSample;
    std::optional<double> lastMoveAt; ///< statistics clock
    std::optional<std::uint64_t> txAtLastMove;
    std::optional<double> lastFreshTickAt; ///< tick clock
    std::optional<double> lastTickAt; ///< tick clock
    std::optional<double> pingSentAt; ///< statistics clock
    bool fired = false;
    std::optional<double> countersAt; ///< statistics clock: the last report that advanced
    std::optional<double> countersFreshAt; ///< tick clock: when a report last advanced

    /// Whether `sample`'s path counters say anything at `now`: there are some, and their reports
    /// still advance (a delivered report, `arrived`, that has not for longer than a tick gap reads
    /// nothing of the path: the media stack stops refreshing a pair whose link went). Where they do
    /// not, the session reads what arrived of the host at all instead.
    bool countersReadable(double now, const std::optional<Sample>& sample, bool arrived);

    /// One step at `now` (seconds since 1970); `armed` while the path should carry traffic.
    /// `arrived`: the sample comes from a report delivered since the last tick, not the previous
    /// one read again; only delivered reports can show that the statistics stopped advancing.
    Verdict tick(double now, bool armed, const std::optional<Sample>& sample, bool arrived = true);

private:
    Verdict step(double now, bool armed, const std::optional<Sample>& sample, bool arrived);
    void reset();
    void takeBaseline(const Sample& s);
};

} // namespace kovra::viewer
