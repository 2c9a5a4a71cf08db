// The leg's codec choice: the mode set from the environment and the pure decision over the
// viewers of the room and the decoders they declared.
#pragma once

#include "engine/streamer/policy_support.h"
#include "parlane/types/video_quality.h"

#include <set>
#include <string>
#include <vector>

namespace kovra {

/// "h264" pins H.264, "h265" forces H.265, anything else negotiates with the viewers.
enum class CodecMode { h264, forceH265, negotiated };

/// From "KOVRA_CODEC": exactly "h264" or "h265" (case-sensitive), otherwise negotiated.
CodecMode codecModeFrom(const Environment& env);

namespace CodecNegotiation {
/// The identities, in order, without host legs ("mac-host-…", "win-host-…").
std::vector<std::string> viewersOnly(const std::vector<std::string>& identities);
/// "h264" or "h265": negotiated H.265 only when there are viewers, none is an iOS viewer and
/// every one of them declared H.265.
std::string decide(
    CodecMode mode, const std::vector<std::string>& viewers, const std::set<std::string>& declared);
} // namespace CodecNegotiation

/// The degradation preference of published screen tracks, from "KOVRA_DEGRADE" read now:
/// exactly "resolution" keeps the resolution; anything else lets the encoder neither lower the
/// resolution nor drop frames on its own.
parlane::DegradationPreference kovraDegradationPreference(const Environment& env);
/// The preference's name as logs show it ("maintainResolution").
std::string printed(parlane::DegradationPreference preference);

} // namespace kovra
