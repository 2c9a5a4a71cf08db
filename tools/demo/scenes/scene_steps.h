// What the scene functions share: the outcome's verdicts, where a scene's pictures go, and a
// scene's record as it runs (its steps, figures and pictures).
#pragma once

#include "scene.h"
#include "two_computers.h"

#include <QImage>
#include <QPoint>
#include <QRect>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

/// One scene as it runs. The first step that fails is the scene's failure; the checks after it
/// still run where they can, so the computers are put back and the figures are read.
class SceneRun {
public:
    SceneRun(std::string name, const SceneOptions& options);
    /// Records a step; false keeps "step: why" when it is the first failure.
    bool step(const std::string& step, bool ok, const std::string& why = {});
    bool step(const Step& result);
    /// A part of the scene this machine cannot run, said in the outcome's notes.
    void leftOut(const std::string& step, const std::string& reason);
    void figure(const std::string& nameWithUnit, double value);
    /// What the output says besides the figures.
    void note(const std::string& text);
    /// p50 and p95 of `values` (milliseconds) as two figures, and how many of `asked` arrived.
    void latencies(const std::string& name, const std::vector<double>& values, int asked);
    /// Writes `image` as the scene's picture `file`; false when it could not be written.
    bool picture(const QImage& image, const std::string& file);
    bool failed() const { return outcome_.failedStep.has_value(); }
    SceneOutcome done() const { return outcome_; }

private:
    SceneOutcome outcome_;
    SceneOptions options_;
};

/// Both computers up, B paired with A and its session window on A open (`window`).
Step openSession(TwoComputers& computers, uint32_t* window);

/// The box holding the rows and columns of `image` where `like` pixels are common (a tenth of
/// the busiest row or column at least, every second pixel looked at): a window's field of one
/// colour, with stray pixels of that colour elsewhere left out. None when there is no such field.
std::optional<QRect> fieldOf(const QImage& image, bool (*like)(QRgb), int least = 200);

/// Where a point of A's screen shows on B's screen, from the same field seen on both.
struct PictureMap {
    QRect onA, onB;
    QPoint toB(QPoint a) const;
};

} // namespace kovra::scenes
