// One scene's record as it runs: its steps (the first that fails is the scene's failure, later
// checks still run so the computers are put back and the figures are read), figures and PNGs;
// and the picture geometry the scenes share (where A's test window shows on B).
#pragma once

#include "scene.h"

#include <QImage>
#include <QRect>

#include <optional>
#include <string>
#include <vector>

namespace kovra::scenes {

class SceneRun {
public:
    explicit SceneRun(std::string name, const SceneOptions& options);
    /// Records a step: false keeps `why` as "step: why" when it is the first failure.
    bool step(const std::string& step, bool ok, const std::string& why = {});
    /// A step that cannot run here: the scene is skipped with that reason unless it already failed.
    void skip(const std::string& step, const std::string& reason);
    /// A step left out on this machine, said in the figures (the scene still counts).
    void leftOut(const std::string& step, const std::string& reason);
    void figure(const std::string& name, const std::string& value);
    void figureMs(const std::string& name, double ms);
    /// Saves `image` as `file` in the PNG folder; false when it could not be written.
    bool png(const QImage& image, const QString& file);
    bool failed() const { return outcome_.failedStep.has_value(); }
    SceneOutcome done() { return outcome_; }

private:
    SceneOutcome outcome_;
    QString folder_;
};

/// The bounding box of `like` pixels in `image` (every second pixel looked at), none when fewer
/// than `least` were seen.
std::optional<QRect> boxOf(const QImage& image, bool (*like)(QRgb), int least = 200);

/// Where a point of A's screen shows on B's screen, from the same window seen on both.
struct PictureMap {
    QRect onA, onB;
    QPoint toB(QPoint a) const;
};

} // namespace kovra::scenes

namespace kovra::scenes {
class LineChild;
/// `count` clicks at `at` on `display`, each timed until `target` printed its "press" line
/// (at most 5 s each); the milliseconds of those that arrived.
std::vector<double> clickLatencies(const std::string& display, QPoint at, LineChild& target, int count);
/// "p50 X ms, p95 Y ms (n of m)" of `values`.
std::string latencyText(const std::vector<double>& values, int asked);
} // namespace kovra::scenes
