// Where a native window really is: asked of the window system, right also for windows another
// client has reparented (tray icons embedded by the tray host), where Qt's own mapping is not;
// a wait until the window system has caught up with the app's own requests; and whether a
// compositing manager draws the screen, without which a window's see-through parts show black,
// and the card a see-through top-level window paints as its ground either way.
#pragma once

#include <QRect>

class QBrush;
class QPainter;
class QPen;

#include <cstdint>
#include <optional>

namespace kovra::platform {

/// The window's frame in root-window coordinates, asked over the application's own X11
/// connection; nullopt off X11 or when the window is gone. Main thread.
std::optional<QRect> nativeWindowFrame(std::uint64_t windowId);

/// Returns once the window system has handled every request the application's own X11
/// connection made so far (one round trip): a window hidden before is off the screen. Nothing off
/// X11. Main thread.
void waitForWindowSystem();

/// Whether a compositing manager runs on the application's screen (it owns the screen's
/// _NET_WM_CM_S<n> selection), asked now over the application's own X11 connection: only then is
/// a window's see-through part seen through. False off X11. Main thread.
bool compositingManagerRuns();

/// Paints a top-level see-through window's card over the whole of `rect` with `fill` and a 1-pixel
/// `edge`: corners rounded by `radius` while a compositing manager runs, else square, every pixel
/// the card's, as a see-through corner would show black. Asks at each paint (main thread).
void paintWindowCard(
    QPainter& painter, const QRect& rect, double radius, const QBrush& fill, const QPen& edge);

} // namespace kovra::platform
