// The View menu's picture commands: the "Picture Fit" submenu (fit, fill, actual size, with
// Command-9/8/7 (Super here) and a check mark on the mode in force) and the "Fit the Other Mac to This
// Screen" switch, followed by a divider.
#pragma once

#include <functional>

class QMenu;

namespace kovra::viewer {
class MacFitPreference;
class PictureFit;
} // namespace kovra::viewer

namespace kovra::ui {

/// Appends the commands to `view`; their checks and the submenu's enabled state are read again
/// each time `view` opens. `sessionInFront` says whether a session window is in front (the fit
/// submenu needs one; the switch does not).
void addPictureFitCommands(QMenu& view, viewer::PictureFit& fit, viewer::MacFitPreference& macFit,
    std::function<bool()> sessionInFront);

} // namespace kovra::ui
