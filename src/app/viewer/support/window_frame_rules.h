// Where a top-level window's client area goes so that its whole frame (the window manager's title
// bar and borders included) lies inside the screen's work area.
#pragma once

#include <QMargins>
#include <QRect>

namespace kovra::viewer {

/// The client rectangle for `client` with the frame `frame` around it inside `workArea`: its size
/// capped so the frame fits, then moved the least way that brings the frame inside. A client whose
/// frame is inside already is returned as it is.
QRect clientInWorkArea(const QRect& client, const QMargins& frame, const QRect& workArea);

} // namespace kovra::viewer
