#include "scene_steps.h"

#include "viewer_demo_parts.h"

#include <QDir>

#include <algorithm>
#include <cstdio>

namespace kovra::scenes {

std::string picturePath(const SceneOptions& options, const std::string& file)
{
    if (options.pngFolder.empty())
        return {};
    QDir().mkpath(QString::fromStdString(options.pngFolder));
    return options.pngFolder + "/" + file;
}

bool keepPicture(SceneOutcome& outcome, const SceneOptions& options, const std::string& file,
    const std::optional<glass::WindowGrab>& grab)
{
    const std::string path = picturePath(options, file);
    if (path.empty())
        return true;
    if (!grab || !glass::savePng(*grab, QString::fromStdString(path)))
        return false;
    outcome.pngs.push_back(path);
    return true;
}

} // namespace kovra::scenes

namespace kovra::scenes {

SceneRun::SceneRun(std::string name, const SceneOptions& options)
    : options_(options)
{
    outcome_.name = std::move(name);
}

bool SceneRun::step(const std::string& step, bool ok, const std::string& why)
{
    if (!ok && !outcome_.failedStep)
        outcome_.failedStep = step + ": " + why;
    std::fprintf(stderr, "scene %s: %s %s%s\n", outcome_.name.c_str(), ok ? "ok  " : "FAIL", step.c_str(),
        ok || why.empty() ? "" : (" — " + why).c_str());
    return ok;
}

bool SceneRun::step(const Step& result)
{
    if (result.ok())
        return true;
    if (!outcome_.failedStep)
        outcome_.failedStep = result.failure;
    std::fprintf(stderr, "scene %s: FAIL %s\n", outcome_.name.c_str(), result.failure.c_str());
    return false;
}

void SceneRun::leftOut(const std::string& step, const std::string& reason)
{
    outcome_.notes.push_back("left out here: " + step + " (" + reason + ")");
}

void SceneRun::figure(const std::string& nameWithUnit, double value)
{
    outcome_.figures.emplace_back(nameWithUnit, value);
}

void SceneRun::note(const std::string& text)
{
    outcome_.notes.push_back(text);
}

void SceneRun::latencies(const std::string& name, const std::vector<double>& values, int asked)
{
    if (values.empty())
        return;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double p) {
        const double rank = p * double(sorted.size() - 1);
        const size_t low = size_t(rank);
        const size_t high = std::min(low + 1, sorted.size() - 1);
        return sorted[low] + (sorted[high] - sorted[low]) * (rank - double(low));
    };
    figure(name + " p50 (ms)", at(0.5));
    figure(name + " p95 (ms)", at(0.95));
    if (int(values.size()) < asked)
        outcome_.notes.push_back(
            name + ": " + std::to_string(values.size()) + " of " + std::to_string(asked) + " clicks arrived");
}

bool SceneRun::picture(const QImage& image, const std::string& file)
{
    const std::string path = picturePath(options_, file);
    if (path.empty())
        return true;
    if (image.isNull() || !image.save(QString::fromStdString(path), "PNG"))
        return false;
    outcome_.pngs.push_back(path);
    return true;
}

Step openSession(TwoComputers& computers, uint32_t* window)
{
    for (Step (TwoComputers::*next)() :
        { &TwoComputers::bringUp, &TwoComputers::startA, &TwoComputers::startB })
        if (Step s = (computers.*next)(); !s.ok())
            return s;
    if (Step s = computers.pairBWithA(); !s.ok())
        return s;
    return computers.openAOnB(window);
}

std::optional<QRect> fieldOf(const QImage& image, bool (*like)(QRgb), int least)
{
    std::vector<int> rows(size_t(image.height()), 0), columns(size_t(image.width()), 0);
    int hits = 0;
    for (int y = 0; y < image.height(); y += 2) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); x += 2)
            if (like(row[x])) {
                ++rows[size_t(y)];
                ++columns[size_t(x)];
                ++hits;
            }
    }
    if (hits < least)
        return std::nullopt;
    // The longest run of busy rows (and columns): a window's field, not a few stray pixels.
    const auto span = [](const std::vector<int>& counts) -> std::pair<int, int> {
        const int busiest = *std::max_element(counts.begin(), counts.end());
        int bestFrom = 0, bestTo = -1, from = -1, quiet = 0;
        for (int i = 0; i < int(counts.size()); ++i) {
            if (counts[size_t(i)] * 10 >= busiest) {
                if (from < 0)
                    from = i;
                quiet = 0;
                if (i - from > bestTo - bestFrom)
                    bestFrom = from, bestTo = i;
            } else if (from >= 0 && ++quiet > 3) {
                from = -1; // sampled every second line: a gap of more than a few ends the run
            }
        }
        return { bestFrom, bestTo };
    };
    const auto [top, bottom] = span(rows);
    const auto [left, right] = span(columns);
    if (bottom <= top || right <= left)
        return std::nullopt;
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

QPoint PictureMap::toB(QPoint a) const
{
    const double sx = onA.width() > 0 ? double(onB.width()) / onA.width() : 1.0;
    const double sy = onA.height() > 0 ? double(onB.height()) / onA.height() : 1.0;
    return QPoint(onB.left() + int((a.x() - onA.left()) * sx), onB.top() + int((a.y() - onA.top()) * sy));
}

} // namespace kovra::scenes
