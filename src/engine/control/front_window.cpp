#include "engine/control/front_window.h"

#include <QBuffer>
#include <QPainter>

#include <cmath>

namespace kovra {

std::optional<QByteArray> FrontWindow::pngData(const QImage& image, double size, double scale)
{
    const double pixels = std::round(size * scale);
    if (image.isNull() || !(pixels >= 1) || pixels > 4096)
        return std::nullopt;
    const int side = static_cast<int>(pixels);
    QImage square(side, side, QImage::Format_ARGB32_Premultiplied);
    square.fill(Qt::transparent);
    {
        QPainter painter(&square);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF(0, 0, side, side), image);
    }
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !square.save(&buffer, "PNG") || png.isEmpty())
        return std::nullopt;
    return png;
}

std::optional<uint32_t> FrontWindow::displayContaining(
    double x, double y, const std::vector<platform::DisplayInfo>& displays)
{
    if (displays.empty())
        return std::nullopt;
    for (const auto& d : displays) {
        const auto& f = d.frame;
        if (x >= f.x && x < f.x + f.width && y >= f.y && y < f.y + f.height)
            return d.displayId;
    }
    return displays.front().displayId;
}

std::optional<uint32_t> FrontWindow::displayOfFrontWindow(const std::string& appName,
    const std::vector<platform::WorkspaceApp>& running, const std::vector<platform::WindowInfo>& windows,
    const std::vector<platform::DisplayInfo>& displays)
{
    const platform::WorkspaceApp* app = nullptr;
    for (const auto& candidate : running) {
        if (candidate.name && *candidate.name == appName) {
            app = &candidate;
            break;
        }
    }
    if (!app)
        return std::nullopt;
    for (const auto& w : windows) {
        if (!w.isOnScreen || !w.owningApplication || w.owningApplication->processId != app->processId)
            continue;
        if (w.windowLayer != 0 || !(w.frame.width > smallestSide) || !(w.frame.height > smallestSide))
            continue;
        return displayContaining(w.frame.x + w.frame.width / 2, w.frame.y + w.frame.height / 2, displays);
    }
    return std::nullopt;
}

std::optional<uint32_t> FrontWindow::displayOfFrontWindow(
    platform::Workspace& workspace, const std::string& appName)
{
    return displayOfFrontWindow(
        appName, workspace.runningApplications(), workspace.onScreenWindows(), workspace.activeDisplays());
}

} // namespace kovra
