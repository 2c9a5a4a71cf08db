#include "app/ui/menubar/menubar_launch.h"

#include "app/host/host_controller.h"
#include "app/shell/app_presence.h"
#include "app/shell/app_shell.h"
#include "app/shell/launch_sequence.h"
#include "app/shell/theme_store.h"
#include "app/ui/menubar/menubar_label.h"

namespace kovra {

void installMenuBarLaunch(AppShell& shell)
{
    shell.launch().fill(QString::fromLatin1(LaunchAnchor::menuBarPanel), QStringLiteral("tray label"),
        [&shell]() -> std::optional<int> {
            AppPresence* presence = shell.presence();
            StatusItem* item = presence ? presence->statusItem() : nullptr;
            if (!item)
                return std::nullopt;
            new MenuBarLabel(HostController::shared(), ThemeStore::shared(), *item, presence);
            return std::nullopt;
        });
}

} // namespace kovra
