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
        /// The pair and the entries and counters `rx` sums: another (an entry re-keyed or left out
        /// of the report) is a new baseline, never packets arrived.
        std::optional<std::string> pairID;
        bool operator==(const Sample&) const = default;
    };

    struct Verdict {
        /// `answered`: packets arrive again on a path the watch called dead (its counters move),
        /// which is the host's machine answering before any picture or pong of it comes.
        enum class Kind { disarmed, alive, askPing, waiting, unmeasured, dead, answered };
        Kind kind = Kind::disarmed;
        std::string why; ///< for `unmeasured` and `dead`
        /// For `dead`: how long nothing has arrived (the picture went dark that long ago); `why`
        /// says its whole seconds as the seat's pill does (`LinkTrouble::wholeSeconds`).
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
    /// The counters went up on the same pair and entries since the baseline was taken: a baseline,
    /// a switch of pair or entries, or a counter that went down is no packet arrived.
    bool sawMove = false;

    /// One step at `now` (seconds since 1970); `armed` while the path should carry traffic.
    /// `arrived`: the sample comes from a report delivered since the last tick, not the previous
    /// one read again; only delivered reports can show that the statistics stopped advancing.
    Verdict tick(double now, bool armed, const std::optional<Sample>& sample, bool arrived = true);

private:
    Verdict step(double now, bool armed, const std::optional<Sample>& sample, bool arrived);
    void reset();
    void takeBaseline(const Sample& s);
};

/// The seat's two readings of one path, each its own watch: the media stack's counters where it
/// gives them, and what arrived of the host at all (pictures shown and answers to pings, on the
/// wall clock), read always. Counters that stop advancing or go away in an outage leave the other
/// reading to call it; a still screen is alive while its host answers pings, and counters that
/// move overrule a silence of the other reading, or end one already called (`answered`).
struct DeadPathRoads {
    DeadPathWatch counters;
    DeadPathWatch arrivals;

    /// One step: `stats` as for DeadPathWatch::tick; `heard` counts the host's pictures shown and
    /// answers to pings so far, the last of them at `heardAt` (the wall clock) where known. An
    /// askPing verdict's `why` names the reading that asks.
    DeadPathWatch::Verdict tick(double now, bool armed, const std::optional<DeadPathWatch::Sample>& stats,
        bool arrived, std::uint64_t heard, std::optional<double> heardAt = std::nullopt);
};

} // namespace kovra::viewer
