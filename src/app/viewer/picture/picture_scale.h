// The picture's backing scale and a one-line diagnosis of its geometry. Qt draws every widget at
// its window's device pixel ratio, so there are no layers to put back on scale: `enforce` only
// reports whether the scale changed since it last looked.
#pragma once

#include <QPointer>

#include <string>

class QWidget;

namespace kovra::viewer {

namespace TarnwellPictureScale {
/// The window's device pixel ratio; its screen's without a window; 2.0 when neither (or not positive).
double scale(const QWidget& view);
/// True when the scale differs from the one seen at the previous call for this view.
bool enforce(QWidget& videoView);
/// "win WxH @Sx on "screen"; container WxH; video WxH; renderer …; dims WxH|none".
std::string describe(const QWidget& videoView, const QWidget& container, const QSize* dims = nullptr);
} // namespace TarnwellPictureScale

} // namespace kovra::viewer
