// When the window manager has framed a shown window, and the frame it drew around it.
#pragma once

#include <QMargins>

#include <functional>

class QObject;
class QWidget;

namespace kovra::viewer {

/// Calls `then` once the window manager has framed the shown `window` (its frame reported bigger
/// than its client area): the frame margins come in a property after the first expose, late under
/// load. Checked every 50 ms for at most 5 s, then `then` is called anyway (no window manager, or a
/// window it leaves bare). Nothing is called once `window` or `context` is gone.
void whenFramed(QWidget& window, QObject& context, std::function<void()> then);
/// The window manager's frame around the shown `window`, as its X window reports it now (the
/// widget's own frame geometry is kept from its last move and misses a frame drawn later).
QMargins frameMarginsOf(const QWidget& window);

} // namespace kovra::viewer
