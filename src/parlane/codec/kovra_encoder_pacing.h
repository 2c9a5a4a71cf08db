#pragma once
// Pacing knobs of the HEVC encoder (in-flight limit, one-slot coalescing, drain of a deep queue)
// and the pure drain rule. All three are experiments and off by default.

#include <optional>
#include <string>
#include <vector>

namespace parlane {

struct PacingSettings {
    int maxInflight = 0; // > 0: frames wait (at most 60 ms) while this many are in the session
    int coalesceDepth = 0; // > 0: a frame arriving with this many in the session is parked
    int coalesceFlushMs = 18; // delay before a parked frame is submitted
    double drainAfterS = 2.0; // -1 when out of bounds
    double drainMinGapS = 5.0; // -1 when out of bounds
    bool drainEnabled = false;
    std::vector<std::string> lines; // written once at first use

    // Any pacing experiment on (still-frame sharpening is then off).
    bool anyOn() const { return coalesceDepth > 0 || drainEnabled || maxInflight > 0; }
};

// From the values of KOVRA_ENC_MAX_INFLIGHT, KOVRA_ENC_COALESCE, KOVRA_ENC_COALESCE_FLUSH_MS,
// KOVRA_ENC_DRAIN, KOVRA_ENC_DRAIN_AFTER_MS and KOVRA_ENC_DRAIN_GAP_MS (nullopt = absent).
PacingSettings pacingSettingsFrom(const std::optional<std::string>& maxInflight,
    const std::optional<std::string>& coalesce, const std::optional<std::string>& coalesceFlushMs,
    const std::optional<std::string>& drain, const std::optional<std::string>& drainAfterMs,
    const std::optional<std::string>& drainGapMs);

// The settings of this process, read from the environment once.
const PacingSettings& processPacingSettings();

namespace KovraDrainPolicy {
struct Verdict {
    bool drop = false;
    double deepSince = 0;
    double lastDrainAt = 0;
    bool operator==(const Verdict&) const = default;
};
// Drops one capture frame when the session queue has been 2 or more deep for `afterS` and the
// last drop is `gapS` ago; a frame that carries a keyframe request is never dropped.
Verdict decide(
    int depth, double now, double deepSince, double lastDrainAt, bool forceKey, double afterS, double gapS);
} // namespace KovraDrainPolicy

} // namespace parlane
