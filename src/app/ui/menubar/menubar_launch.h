// Puts the tray label and the host panel into kovra-desktop's launch.
#pragma once

#include "app/viewer/model/session_request.h"

#include <functional>

namespace kovra {

class AppPresence;
class AppShell;
class MenuBarHooks;
class MenuBarPanel;

/// The label over the process's host controller and colour scheme, drawn into the presence's tray
/// icon, and the host panel on its clicks; null without a tray host. The label's hooks are not
/// part of it (the self-tests install this alone).
MenuBarPanel* installMenuBar(AppPresence& presence);

/// Fills the "menu-bar-panel" launch anchor with installMenuBar and the label's hooks (the
/// start-up steps, the update card's watch, the window notices, the developers' hooks and
/// KOVRA_OPEN_PANEL). `openSession` opens a session window for a request; `openMainQuietly` shows
/// the main window without taking the focus.
void installMenuBarLaunch(AppShell& shell,
    std::function<void(const viewer::SessionRequest&)> openSession = {},
    std::function<void()> openMainQuietly = {});

} // namespace kovra
