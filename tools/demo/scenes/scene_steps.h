// What the scene functions share: the outcome's verdicts, and where a scene's pictures go.
#pragma once

#include "scene.h"
#include "two_computers.h"

#include <chrono>
#include <string>

namespace kovra::scenes {

/// The outcome failed at `step` (its "step: why").
inline SceneOutcome failedAt(SceneOutcome outcome, const Step& step)
{
    outcome.failedStep = step.failure;
    return outcome;
}
inline SceneOutcome skippedFor(SceneOutcome outcome, const std::string& reason)
{
    outcome.skipped = reason;
    return outcome;
}
/// Seconds between two moments.
inline double secondsBetween(
    std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}
/// The path of the scene's picture `file` (none when the options want no pictures).
std::string picturePath(const SceneOptions& options, const std::string& file);
/// Writes `grab` there and notes it in the outcome; false when it could not be written.
bool keepPicture(SceneOutcome& outcome, const SceneOptions& options, const std::string& file,
    const std::optional<glass::WindowGrab>& grab);

} // namespace kovra::scenes
