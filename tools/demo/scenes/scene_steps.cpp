#include "scene_steps.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>

namespace kovra::scenes {

SceneRun::SceneRun(std::string name, const SceneOptions& options)
    : folder_(options.pngFolder)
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

void SceneRun::skip(const std::string& step, const std::string& reason)
{
    if (!outcome_.failedStep && !outcome_.skipped)
        outcome_.skipped = step + ": " + reason;
}

void SceneRun::leftOut(const std::string& step, const std::string& reason)
{
    outcome_.figures.emplace_back("left out: " + step, reason);
}

void SceneRun::figure(const std::string& name, const std::string& value)
{
    outcome_.figures.emplace_back(name, value);
}

void SceneRun::figureMs(const std::string& name, double ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0f ms", ms);
    figure(name, text);
}

bool SceneRun::png(const QImage& image, const QString& file)
{
    if (image.isNull() || folder_.isEmpty())
        return false;
    QDir().mkpath(folder_);
    const QString path = QDir(folder_).filePath(file);
    if (!image.save(path, "PNG"))
        return false;
    outcome_.pngs.push_back(QFileInfo(path).absoluteFilePath().toStdString());
    return true;
}

std::optional<QRect> boxOf(const QImage& image, bool (*like)(QRgb), int least)
{
    int left = image.width(), top = image.height(), right = -1, bottom = -1, hits = 0;
    for (int y = 0; y < image.height(); y += 2) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); x += 2) {
            if (!like(row[x]))
                continue;
            ++hits;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (hits < least)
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

#include "scene_drive.h"

#include <chrono>
#include <thread>

namespace kovra::scenes {

std::vector<double> clickLatencies(const std::string& display, QPoint at, LineChild& target, int count)
{
    using namespace std::chrono_literals;
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        target.read();
        const size_t from = target.count();
        const auto start = std::chrono::steady_clock::now();
        if (!glass::fakeClick(display, at.x(), at.y(), 1))
            break;
        if (const auto line = target.waitFor("press ", 5s, from))
            out.push_back(millis(start, line->at));
        target.waitFor("release ", 2s, from);
        std::this_thread::sleep_for(120ms);
    }
    return out;
}

std::string latencyText(const std::vector<double>& values, int asked)
{
    char text[96];
    std::snprintf(text, sizeof text, "p50 %.0f ms, p95 %.0f ms (%zu of %d clicks)", percentile(values, 50),
        percentile(values, 95), values.size(), asked);
    return text;
}

} // namespace kovra::scenes
