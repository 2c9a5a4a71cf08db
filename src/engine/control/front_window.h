// Small shared reads of the responders: an application icon as PNG, the display holding a point,
// and the display of an application's front-most ordinary window.
#pragma once

#include "platform/workspace.h"

#include <QByteArray>
#include <QImage>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

struct FrontWindow {
    /// Windows this size or smaller on either side do not count, in points.
    static constexpr double smallestSide = 50;

    /// The PNG of `image` stretched over a square of `size` points (`scale` pixels per point);
    /// nullopt when it cannot be drawn or encoded.
    static std::optional<QByteArray> pngData(const QImage& image, double size, double scale = 1.0);
    /// The display whose frame holds the point (right and bottom edges excluded), else the first
    /// display; nullopt without displays.
    static std::optional<uint32_t> displayContaining(
        double x, double y, const std::vector<platform::DisplayInfo>& displays);
    /// The display of the centre of the front-most window of the first running application named
    /// exactly `appName` that is on screen, on layer 0 and more than 50 points each way.
    static std::optional<uint32_t> displayOfFrontWindow(const std::string& appName,
        const std::vector<platform::WorkspaceApp>& running, const std::vector<platform::WindowInfo>& windows,
        const std::vector<platform::DisplayInfo>& displays);
    /// The same, read from the workspace now.
    static std::optional<uint32_t> displayOfFrontWindow(
        platform::Workspace& workspace, const std::string& appName);
};

} // namespace kovra
