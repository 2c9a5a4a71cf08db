// The automatic picture-quality policy: pure records and functions that turn the last seconds of
// link and picture measurements into one step of a quality ladder, always with a sentence that
// names the measurement behind it. No clock, setting or file: every time is passed in, as seconds
// since 1970.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra::viewer {

namespace AutoQualityPolicy {

/// One step of the ladder: what the host is asked to send.
struct Rung {
    std::string id;
    int maxDim = 0; ///< longest edge in pixels; 0 = no limit
    int cropDim = 0;
    int fpsCap = 0; ///< 0 = the host's own rate
    bool chroma444 = false;
    bool operator==(const Rung&) const = default;
};

/// Sharpest first: the frame rate is lowered before the size.
const std::vector<Rung>& fpsFirst();

/// One tick's measurements; it covers `at - duration` to `at`.
struct Sample {
    double at = 0;
    double duration = 0;
    std::optional<double> lossPct; ///< exactly 100 means nothing arrived
    std::optional<std::int64_t> packetsExpected;
    std::optional<double> renderedFps;
    std::optional<double> sourceFps;
    std::optional<double> stallMs;
    std::optional<double> rttMs, jitterMs, jbufMs; // carried, not judged
    std::optional<double> decodeMs;
    std::optional<double> hostEncMs;
    std::optional<double> hostCapFps;
    std::optional<double> hostEncFps;
    std::optional<std::string> hostLimited; ///< "cpu", "bw", "none"
    std::optional<double> bweKbps;
    std::optional<double> sentKbps;
    bool dark = false;
    /// The session held the host silent, gone or being rejoined over this tick (its dead-path
    /// watch, this computer's own link down, the host quit): its loss and stalls, the next tick's,
    /// and a stall reaching over it measured an outage, not the link's capacity.
    bool outage = false;
    bool operator==(const Sample&) const = default;
};

enum class Klass { connectivity, processing, congestion, clean };
const char* rawValue(Klass klass);

struct Decision {
    enum class Action { hold, stepDown, stepUp, probeUp };
    Action action = Action::hold;
    Rung from;
    Rung to;
    Klass klass = Klass::clean;
    std::string reason;
    bool stallDriven = false; ///< a step down caused by freezes
    bool restoring = false; ///< puts back the rung a failed freeze experiment left
    bool operator==(const Decision&) const = default;
};
const char* rawValue(Decision::Action action);

struct State {
    /// A run of freeze-driven step-downs, kept to learn whether smaller pictures cure freezing.
    struct FreezeExperiment {
        std::string startedFrom;
        int steps = 0;
        double lastStepAt = 0;
        std::optional<double> reachedFloorAt;
        std::optional<double> failedAt;
        bool operator==(const FreezeExperiment&) const = default;
    };

    std::vector<Rung> ladder; ///< never empty
    int index = 0; ///< larger is smaller or slower
    std::optional<double> lastActionAt;
    std::optional<double> startedAt;
    std::optional<FreezeExperiment> freezeRun;
    int ineffectiveRounds = 0;
    std::optional<double> lastIneffectiveAt;
    std::optional<double> lastUpgradeAt;
    std::optional<std::string> lastUpgradeInto;
    std::map<std::string, double> waitFor; ///< clean seconds needed to move up to a rung (30)
    std::map<std::string, double> demandKbps; ///< remembered bandwidth a rung needs

    /// An empty ladder becomes the single rung "full@host". A known `startRungId` starts there.
    explicit State(std::vector<Rung> ladder, std::optional<std::string> startRungId = std::nullopt,
        std::map<std::string, double> demandKbps = {});
    /// How long freezes stay benched after an ineffective round.
    double ineffectiveCooldown(double at) const;
    bool operator==(const State&) const = default;
};

/// `samples` in time order, oldest first.
Decision decide(const State& state, const std::vector<Sample>& samples, double now);
/// Whether the host's own reports explain `sample`'s stall: the host sends a frame only when its
/// screen changes, so a gap of up to two frames at the slowest rate it reported over the gap (a rate is a
/// count over a second) is a still screen, not a freeze. Without a host report over the gap (an outage)
/// nothing is explained.
bool stillHostExplainsStall(const Sample& sample, const std::vector<Sample>& samples);
State applying(const Decision& decision, const State& state, double now);
Klass classify(const Sample& sample, const Rung& rung);
bool countsAsClean(const Sample& sample, const Rung& rung);
std::optional<double> weightedLossPct(const std::vector<Sample>& samples);

} // namespace AutoQualityPolicy

} // namespace kovra::viewer
