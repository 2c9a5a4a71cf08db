#include "app/ui/menubar/menubar_launch.h"

#include "app/host/host_controller.h"
#include "app/host/lan_auth.h"
#include "app/rail/rail_tunnel.h"
#include "app/shell/app_presence.h"
#include "app/shell/app_shell.h"
#include "app/shell/launch_sequence.h"
#include "app/shell/theme_store.h"
#include "app/ui/menubar/host_panel.h"
#include "app/ui/menubar/menubar_label.h"
#include "app/ui/menubar/menubar_panel.h"
#include "app/ui/menubar/menubar_toast.h"

#include <QTimer>

namespace kovra {

MenuBarPanel* installMenuBar(AppPresence& presence)
{
    StatusItem* item = presence.statusItem();
    if (!item)
        return nullptr;
    new MenuBarLabel(HostController::shared(), ThemeStore::shared(), *item, &presence);
    // The notice hangs from the icon.
    MenuBarToast::shared().anchor = [item]() -> std::optional<QRect> {
        const QRect frame = item->geometry();
        if (!item->onTray() || !frame.isValid() || frame.isEmpty())
            return std::nullopt;
        return frame;
    };
    auto* panel = new MenuBarPanel(presence, &presence);
    panel->quit = presence.quit;
    panel->install([&presence]() -> QWidget* {
        HostPanelParts parts;
        parts.openMainWindow = [&presence] { presence.reopen(); };
        parts.settings = platform::Defaults::standard();
        parts.lanSecret = [] { return LanAuth::secret(); };
        parts.rail = &rail::RailTunnel::shared();
        auto* content = new HostPanel(HostController::shared(), ThemeStore::shared(), std::move(parts));
        content->refreshOnShow();
        return content;
    });
    return panel;
}

void installMenuBarLaunch(AppShell& shell)
{
    shell.launch().fill(QString::fromLatin1(LaunchAnchor::menuBarPanel),
        QStringLiteral("tray label and panel"), [&shell]() -> std::optional<int> {
            AppPresence* presence = shell.presence();
            MenuBarPanel* panel = presence ? installMenuBar(*presence) : nullptr;
            // Development hook: the panel opens by itself 1.2 s after launch.
            if (panel && qgetenv("KOVRA_OPEN_PANEL") == "1")
                QTimer::singleShot(1200, panel, [panel] { panel->togglePanel(); });
            return std::nullopt;
        });
}

} // namespace kovra
