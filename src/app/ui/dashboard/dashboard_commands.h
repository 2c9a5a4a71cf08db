// The menu command that brings the person back to their devices from anywhere in the app.
#pragma once

#include <functional>

class QAction;
class QMenu;

namespace kovra::ui {

/// Adds "Your Devices" (Meta+0) to `fileMenu`; it brings the app forward and shows the main
/// window through `showMainWindow`, which raises the open one instead of making a second.
QAction* addDashboardCommand(QMenu* fileMenu, std::function<void()> showMainWindow);

} // namespace kovra::ui
