// A leg's statistics loop: each report of the screen track's sender (about once a second) keeps
// the healthy run, steps the relay leg's congestion cap, sends the viewers "health" (every 2 s)
// and "linkstat" (every second while watched), narrates the sender's pipe to the log, and
// raises, relaxes or holds the bandwidth estimate forced on the sender. The derivations and
// messages are pure; the loop keeps the leg's counters and acts through its hooks.
#pragma once

#include "engine/streamer/bandwidth_floor.h"
#include "engine/streamer/congestion_cap.h"
#include "engine/streamer/link_stats_message.h"
#include "engine/streamer/policy_support.h"
#include "parlane/track/track.h"

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace parlane {
class TrackStatistics;
}

namespace kovra {

/// What one sender report says. Values outside the integer range or not finite read as absent.
struct StatsReading {
    std::optional<double> rttMs;
    std::optional<double> lossFraction;
    int64_t targetBps = 0;
    bool targetReported = false;
    /// "?" without a reason, else "none", "cpu", "bandwidth" or "other".
    std::string limited = "?";
    std::optional<std::array<double, 4>> durations;
    std::optional<double> capFps;
    std::optional<double> encFps;
    std::optional<uint64_t> width, height;
    std::optional<uint64_t> framesEncoded;
    std::optional<double> totalEncodeTime;
    std::optional<uint64_t> bytesSent;
    std::optional<uint64_t> nack, pli, fir, rtx;
    std::optional<std::string> encoderImplementation;
    /// "<mime> <fmtp>" of the first codec record, "codec?" without one.
    std::string codecText = "codec?";

    BweSample sample() const;
    /// None when the report has no sender record.
    static std::optional<StatsReading> from(const parlane::TrackStatistics& statistics);
};

/// The leg's codec facts the health message reports.
struct HealthFacts {
    std::string codec = "h264";
    int64_t budgetBps = 0;
    /// The track was published with a 4:4:4 or 10-bit wish.
    bool wishedFull = false;
    bool fallbackEngaged = false;
    std::optional<std::pair<std::string, int>> observed;
};

namespace StatsMessages {
/// The "health" message; `encMs` (already rounded) is left out when absent.
nlohmann::json health(const StatsReading& reading, const HealthFacts& facts, std::optional<double> encMs);
/// The leg's estimate policy from its address, budget and codec and the environment.
BwePolicy policy(const std::string& url, int64_t budgetBps, const std::string& codec, const Environment& env);
/// Off only with KOVRA_BWE exactly "off".
bool enabled(const Environment& env);
/// The congestion report to the shared capture (none: withdrawn).
std::optional<CongestionCap::LegReport> congestionReport(
    bool capEnabled, bool relay, const CongestionCap::State& state, int audience, PolicyTime now);
} // namespace StatsMessages

class StatsLoop : public parlane::TrackDelegate {
public:
    struct Hooks {
        std::function<void(const std::string&)> log;
        /// Environment read at each use.
        std::function<Environment()> env;
        std::function<std::string()> url;
        std::function<std::string()> legName;
        std::function<int64_t()> budget;
        std::function<HealthFacts()> healthFacts;
        /// Viewers of the leg (host legs left out).
        std::function<int()> viewers;
        /// The leg's screen track now (reports of another track are ignored).
        std::function<const void*()> currentTrack;
        std::function<void(const nlohmann::json&)> send;
        std::function<void(std::optional<CongestionCap::LegReport>)> congestionReport;
        /// Forces the estimate on the sender (min, current, max); false when refused.
        std::function<QCoro::Task<bool>(
            std::optional<int64_t>, std::optional<int64_t>, std::optional<int64_t>)>
            setEstimate;
        std::function<bool()> hasPublisherTransport;
        /// The publish watchdog's tick.
        std::function<void()> tick;
        std::function<std::string()> fitTag;
        std::function<PolicyTime()> clock;
        /// The longest gap in seconds between two pipe lines while the limit stays the same.
        double pipeLogInterval = 10.0;
    };

    explicit StatsLoop(Hooks hooks);

    void trackDidUpdateStatistics(parlane::Track& track,
        std::shared_ptr<const parlane::TrackStatistics> statistics,
        parlane::SimulcastStatistics simulcastStatistics) override;
    /// One report of the leg's own track (the gate passed).
    void onReading(const StatsReading& reading);
    /// After each publish: forces the opening estimate and restarts the healthy run.
    QCoro::Task<void> openBandwidthEstimate();
    BwePolicy policy() const;
    bool enabled() const;
    /// The leg's congestion state to the shared capture for `audience` viewers.
    void reportCongestion(int audience);
    /// The room-state announcement with `viewers` viewers: on a relay leg with the cap on and
    /// viewers present, forgets a level older than its memory ("congestion: forgot …") and names
    /// the level a joiner opens under; then reports to the shared capture (also with no viewers).
    void recallCongestion(int viewers);
    CongestionCap::State congestion() const;
    /// A codec swap: the pipe line's encoder counters start again.
    void resetPipeCounters();
    int64_t forcedBps() const;

private:
    void applyEstimate(const BweDecision& decision, const BwePolicy& policy);

    Hooks h_;
    mutable std::mutex lock_;
    int64_t forcedBps_ = 0;
    int healthyRun_ = 0;
    std::optional<PolicyTime> bweLastLogged_;
    CongestionCap::State congestion_;
    std::optional<PolicyTime> healthSentAt_;
    double healthPrevEncodeTime_ = 0;
    uint64_t healthPrevFrames_ = 0;
    std::optional<PolicyTime> linkStatSentAt_;
    double linkPrevEncodeTime_ = 0;
    uint64_t linkPrevFrames_ = 0;
    uint64_t linkPrevBytes_ = 0;
    std::optional<PolicyTime> linkPrevBytesAt_;
    std::optional<PolicyTime> pipeLogAt_;
    std::string pipeLastReason_;
    double pipePrevEncodeTime_ = 0;
    uint64_t pipePrevFrames_ = 0;
    uint64_t pipePrevBytes_ = 0;
    std::optional<PolicyTime> pipePrevBytesAt_;
};

} // namespace kovra
