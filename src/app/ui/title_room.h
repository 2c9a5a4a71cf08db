// A message box as wide as the title the window manager shows for it, so the title bar does not
// cut it ("Could not o…ra Desktop").
#pragma once

class QMessageBox;

namespace kovra::ui {

/// Widens `box` to hold its title as the manager draws it: the title, " — " and the application's
/// display name (Qt adds it on X11), in a bold face, beside the bar's icon and buttons.
void keepTitleWhole(QMessageBox* box);
/// The width that title needs in pixels.
int titleRoom(const QMessageBox* box);

} // namespace kovra::ui
