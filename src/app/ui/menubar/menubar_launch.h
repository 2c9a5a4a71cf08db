// Puts the tray label and the host panel into kovra-desktop's launch.
#pragma once

namespace kovra {

class AppPresence;
class AppShell;
class MenuBarPanel;

/// The label over the process's host controller and colour scheme, drawn into the presence's tray
/// icon, and the host panel on its clicks; null without a tray host.
MenuBarPanel* installMenuBar(AppPresence& presence);

/// Fills the "menu-bar-panel" launch anchor with installMenuBar (and the KOVRA_OPEN_PANEL hook).
void installMenuBarLaunch(AppShell& shell);

} // namespace kovra
