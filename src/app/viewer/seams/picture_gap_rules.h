// Whether the front session's picture is missing, or its host's screen simply did not change: a
// host sends a frame only when its screen changes, so a long wait for one is a lost picture only
// when the host went silent too or said it was sending. Pure; times are the caller's clock.
#pragma once

#include <optional>

namespace kovra::viewer::PictureGapRules {

/// How long without a frame, and without a word of the host, before the picture counts as gone.
inline constexpr double kGoneSeconds = 20;

/// At `now`: no frame since `lastFrameAt` for over kGoneSeconds, and either nothing heard of the
/// host (`lastHeardAt`: any control message, answers to pings included) for as long, or the host
/// said after that frame that it was sending frames (`sendingSaidAt`). No frame yet is no gap.
bool pictureMissing(double now, std::optional<double> lastFrameAt, std::optional<double> lastHeardAt,
    std::optional<double> sendingSaidAt);

} // namespace kovra::viewer::PictureGapRules
