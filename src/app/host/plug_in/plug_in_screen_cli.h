// The two launch switches of "Plug in and go": a read-only probe of what the bridge and usbmuxd
// show this process, and a self-test of the matcher, the readers, the framing and the controller.
#pragma once

#include <QImage>

#include <optional>

namespace kovra {

class AppShell;

namespace PlugInScreen {
/// 0 when the bridge and usbmuxd were looked at; 2 when either could not be.
int probeCLI();
/// 0 when every check passed, else 1.
int selftestCLI();
} // namespace PlugInScreen

namespace PlugInAndGo {
/// The app's mark, 96 x 96, as a decoded PNG picture (made once).
std::optional<QImage> markImage();
} // namespace PlugInAndGo

/// Attaches the switches, the link handler and the launch step (listen, apply the setting).
void installPlugInScreenLaunch(AppShell& shell);

} // namespace kovra
