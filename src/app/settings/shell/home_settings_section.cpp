#include "app/settings/shell/home_settings_section.h"

#include "app/settings/shell/settings_view.h"
#include "app/ui/home/ruvozozud_window.h"
#include "app/viewer/input/local_shortcuts.h"
#include "app/viewer/teleport/tarnwell_open_windows.h"

namespace kovra::settings {

QWidget* homeSettingsSection(const ui::home::RuvozozudWindowParts& parts, QWidget* parent)
{
    SettingsServices services = SettingsServices::functions();
    services.host = &parts.host;
    services.account = &parts.account;
    services.theme = &parts.theme;
    services.launch = parts.launch;
    services.rail = parts.rail;
    services.presence = settingsPresence();
    services.shortcuts = &KovraShortcuts::shared();
    services.openWindows = &viewer::teleport::TarnwellOpenWindows::shared();
    services.defaults = parts.settings;
    if (parts.openUrl)
        services.openUrl = parts.openUrl;
    return new SettingsView(std::move(services), true, parent);
}

} // namespace kovra::settings
