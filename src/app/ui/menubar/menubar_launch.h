// Puts the tray label (and, with it, the host panel) into kovra-desktop's launch.
#pragma once

namespace kovra {

class AppShell;

/// Fills the "menu-bar-panel" launch anchor: the label over the process's host controller and
/// colour scheme, drawn into the presence's tray icon. Nothing without a tray host.
void installMenuBarLaunch(AppShell& shell);

} // namespace kovra
