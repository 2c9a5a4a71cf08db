// When a picture that came back after a gap counts as back: a frame after the gap, on the host's
// screen track still subscribed, that has held for a moment. The first frames of a track the host
// swaps out right after them (back on one codec, then publishing another) leave a black window, so
// they close no gap. Pure; times are the caller's clock.
#pragma once

#include <optional>

namespace kovra::viewer::PictureBackRules {

/// How long the frame after a gap must hold, on a track that stays, before the gap closes.
inline constexpr double kHold = 0.5;

/// The host's screen track as the seat holds it: whether one is subscribed, and since when (frames
/// before that came on an earlier track). A seat that cannot tell has one track all along.
struct Track {
    bool subscribed = true;
    std::optional<double> since;
};

/// One look at a gap opened at `gapStartedAt`: the frame kept toward closing it. The one `kept` so
/// far goes when its track went or another replaced it; with none kept, the last frame
/// (`lastFrameAt`) is taken when it came after the gap on the track subscribed now.
std::optional<double> keptFrame(
    std::optional<double> kept, double gapStartedAt, std::optional<double> lastFrameAt, const Track& track);

/// The kept frame has held kHold at `now`: the picture is back and the gap closes.
bool back(double now, std::optional<double> kept);

} // namespace kovra::viewer::PictureBackRules
