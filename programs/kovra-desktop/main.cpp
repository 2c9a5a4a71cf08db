// kovra-desktop: the application (host and viewer roles in one program).
#include "app/account/account_launch.h"
#include "app/host/host_controller.h"
#include "app/shell/app_presence.h"
#include "app/shell/app_shell.h"
#include "app/ui/about_window.h"
#include "app/ui/menubar/menubar_launch.h"
#include "app/ui/menubar/menubar_selftests.h"
#include "app/ui/session/device_picker_window.h"
#include "app/ui/web/web_seat_view.h"
#include "app/ui/web/web_seat_window.h"
#include "app/viewer/input/tap/key_tap_launch.h"
#include "app/viewer/open/viewer_role.h"
#include "platform/defaults.h"
#include "platform/power_events.h"

#include <QCoreApplication>
#include <QPointer>
#include <QWidget>

int main(int argc, char** argv)
{
    kovra::AppShell shell({ .version = QStringLiteral(KOVRA_VERSION), .build = QStringLiteral(KOVRA_BUILD) });
    kovra::viewer::attachKeyTapSwitches(shell.switches());
    kovra::attachMenuBarSwitches(shell);
    shell.onApplicationReady = [](kovra::AppShell& app) {
        // The keyboard is let go before the rooms are left.
        kovra::viewer::installKeyTapQuitStep(*app.quit());
        // At quit the host leaves its rooms and stops its local servers, whatever ended the app.
        kovra::HostController::shared().installQuitSteps(*app.quit());
        // Every window's app menu offers where the app shows itself ("Show In").
        if (auto* presence = app.presence())
            kovra::ui::appMenuShowIn() = [presence](QWidget* parent) { return presence->showInMenu(parent); };
        // The main window the tray's "Open" rows and notices bring forward: one device picker.
        static QPointer<QWidget> main;
        const auto showMain = [](bool activate) {
            if (!main)
                main = kovra::viewer::ViewerRole::shared().openPickerWindow();
            main->setAttribute(Qt::WA_ShowWithoutActivating, !activate);
            main->show();
            main->raise();
            if (activate)
                main->activateWindow();
        };
        if (auto* presence = app.presence(); presence && !presence->openMainWindow)
            presence->openMainWindow = [showMain] { showMain(true); };
        // The tray icon shows the host's state from launch.
        kovra::installMenuBarLaunch(
            app,
            [](const kovra::viewer::SessionRequest& r) {
                kovra::viewer::ViewerRole::shared().openSession(r);
            },
            [showMain] { showMain(false); });
        // Hosting starts with the launch unless the auto-start setting ("autostart2") is off.
        app.launch().fill(QString::fromLatin1(kovra::LaunchAnchor::hostAutoStart), QStringLiteral("host"),
            []() -> std::optional<int> {
                auto& host = kovra::HostController::shared();
                host.watchForGoingAway();
                const auto settings = kovra::platform::Defaults::standard();
                host.autoStartRetrying(!settings.contains("autostart2") || settings.boolValue("autostart2"));
                return std::nullopt;
            });
    };
    // The account layer chains its link handlers after the ones above.
    kovra::account::installAccountLaunch(shell);
    // The viewer role: "--open <address> --pair-code <code>" views and drives a host instead of hosting.
    kovra::viewer::ViewerRole::shared().install(shell);
    // Sessions the native seat does not serve show in Chromium's web view, which wants its
    // switches and shared GL contexts before the application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    kovra::ui::web::prepareWebEngine();
    kovra::viewer::ViewerRole::shared().setWebSeatMaker(&kovra::ui::web::makeWebSeatWindow);
    kovra::viewer::ViewerRole::shared().setWebSeatWarmer(&kovra::ui::web::warmWebEngine);
    return shell.run(argc, argv);
}
