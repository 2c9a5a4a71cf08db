// The leg's codec choice: the mode set from the environment and the pure decision over the
// viewers of the room and the decoders they declared.
#pragma once

#include "engine/control/quality_warmup.h"
#include "engine/streamer/policy_support.h"
#include "parlane/types/video_quality.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

/// "h264" pins H.264, "h265" forces H.265, anything else negotiates with the viewers.
enum class CodecMode { h264, forceH265, negotiated };

/// From "KOVRA_CODEC": exactly "h264" or "h265" (case-sensitive), otherwise negotiated.
CodecMode codecModeFrom(const Environment& env);

namespace CodecNegotiation {
/// "h264" or "h265": negotiated H.265 only when there are viewers, none is an iOS viewer and
/// every one of them declared H.265.
std::string decide(
    CodecMode mode, const std::vector<std::string>& viewers, const std::set<std::string>& declared);
/// 4:4:4 (or 10-bit, same rule): only on H.265 with viewers, every one of whom declared it.
bool decideChroma444(const std::string& codec, const std::vector<std::string>& viewers,
    const std::set<std::string>& declared444);
bool decideTenBit(const std::string& codec, const std::vector<std::string>& viewers,
    const std::set<std::string>& declared10);

/// (`qualityVerbIsAChoice` and `effectiveMaxDim` live with the quality verb, in quality_warmup.h.)

/// What the encoder was seen to produce (read from the keyframe SPS).
struct ObservedStream {
    std::string chroma;
    int depth = 8;
};
/// The running encoder's name for logs and the health message.
std::string encoderLabel(
    const std::optional<std::string>& impl, const std::optional<ObservedStream>& observed, bool fallback);

/// How long a just-joined, undeclared viewer holds back a fall back from H.265 to H.264.
inline constexpr double downgradeGraceSeconds = 3.0;

/// What the leg knows when its viewers or their declarations change.
struct ReconcileFacts {
    CodecMode mode = CodecMode::negotiated;
    bool stopped = false;
    bool swapping = false;
    bool published = false;
    /// Viewers that count for the decision (lease filter applied), `excluding` left out.
    std::vector<std::string> counted;
    /// The leg's viewers without the lease filter, `excluding` left out, in room order.
    std::vector<std::string> viewers;
    /// Remote participants in the room, host legs included.
    int roster = 0;
    std::set<std::string> declaredH265;
    std::set<std::string> declared444;
    std::set<std::string> declared10;
    std::string currentCodec = "h264";
    bool current444 = false;
    bool current10 = false;
    /// Uptime seconds of each viewer's join; a viewer without one counts as joined now.
    std::map<std::string, double> joinedAt;
    double now = 0;
    bool recheckPending = false;
};

struct ReconcilePlan {
    enum class Kind {
        nothing,
        /// A fall back waits for a late declaration: schedule one re-check (log the line).
        defer,
        /// A re-check is already scheduled: nothing more.
        deferPending,
        /// Tear the track down so the next publish applies codec / c444 / ten.
        swap,
    };
    Kind kind = Kind::nothing;
    std::string codec;
    bool c444 = false;
    bool ten = false;
    std::string line;
};
/// Compares the decision with what is published.
ReconcilePlan reconcile(const ReconcileFacts& facts);
} // namespace CodecNegotiation

/// The capability words the host advertises in its displays message.
std::vector<std::string> advertisedCaps(bool multiDeviceLease, bool leaseBackbone);

/// The degradation preference of published screen tracks, from "KOVRA_DEGRADE" read now:
/// exactly "resolution" keeps the resolution; anything else lets the encoder neither lower the
/// resolution nor drop frames on its own.
parlane::DegradationPreference kovraDegradationPreference(const Environment& env);
/// The preference's name as logs show it ("maintainResolution").
std::string printed(parlane::DegradationPreference preference);

} // namespace kovra
