#include "app/viewer/seams/viewer_display.h"

#include "engine/displays/viewer_display.h"
#include "platform/displays.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>
#include <exception>

namespace kovra::viewer {

bool screenMadeForAnotherFit(std::uint32_t screenNumber)
{
    const std::uint32_t made = ViewerDisplay::activeID();
    const auto screens = QGuiApplication::screens();
    if (made == 0 || screenNumber == 0 || screenNumber > static_cast<std::uint32_t>(screens.size()))
        return false;
    // The display facility knows the made display by its id, Qt by its place on the desktop.
    std::optional<platform::CaptureRect> bounds;
    try {
        bounds = platform::makeDisplays()->bounds(made);
    } catch (const std::exception&) {
        return false;
    }
    if (!bounds)
        return false;
    const QScreen* screen = screens[static_cast<qsizetype>(screenNumber - 1)];
    const QRect g = screen->geometry();
    const double dpr = screen->devicePixelRatio();
    const auto near = [](double a, double b) { return std::fabs(a - b) < 1.0; };
    return near(g.x() * dpr, bounds->x) && near(g.y() * dpr, bounds->y)
        && near(g.width() * dpr, bounds->width) && near(g.height() * dpr, bounds->height);
}

} // namespace kovra::viewer
