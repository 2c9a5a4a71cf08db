// kovra-desktop: the application (host and viewer roles in one program).
#include "app/account/account_launch.h"
#include "app/account/account_session.h"
#include "app/agent/agent_interface.h"
#include "app/agent/assist_run.h"
#include "app/feedback/feedback_launch.h"
#include "app/host/curtain_windows.h"
#include "app/host/fit_selftest.h"
#include "app/host/host_controller.h"
#include "app/host/plug_in/plug_in_screen_cli.h"
#include "app/lock/cover_render.h"
#include "app/lock/lock_launch.h"
#include "app/lock/lock_selftest.h"
#include "app/lock/network_watch.h"
#include "app/permissions/kovra_permission_wizard.h"
#include "app/rail/rail_launch.h"
#include "app/reconnect/reconnect_launch.h"
#include "app/services/launch_at_login.h"
#include "app/services/services_launch.h"
#include "app/settings/shell/home_settings_section.h"
#include "app/settings/shell/settings_window.h"
#include "app/shell/app_presence.h"
#include "app/shell/app_shell.h"
#include "app/ui/menubar/menubar_launch.h"
#include "app/ui/menubar/menubar_selftests.h"
#include "app/ui/open/viewer_role.h"
#include "app/ui/open/web_seat_module.h"
#include "app/ui/session/about_window.h"
#include "app/update/bundle_info.h"
#include "app/update/update_launch.h"
#include "app/viewer/cable/cable_display_rules.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/input/banner_hush.h"
#include "app/viewer/input/tap/key_tap_launch.h"
#include "app/viewer/open/host_opener.h"
#include "app/viewer/teleport/tarnwell_launcher_mint.h"
#include "platform/defaults.h"
#include "platform/heap_arenas.h"
#include "platform/power_events.h"
#include "platform/window_elements.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QWidget>

#include <variant>

namespace {

// The viewer role's switches: only such a run shows sessions, and so web seats. An --open line
// that names no host is refused before anything loads (or writes a line of the log).
bool mayOpenWebSeats(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (arguments.contains(QStringLiteral("--devices")))
        return true;
    return arguments.contains(QStringLiteral("--open"))
        && std::holds_alternative<kovra::viewer::HostOpen::Target>(
            kovra::viewer::HostOpen::targetFromArguments(arguments));
}

QtMessageHandler previousMessageHandler = nullptr;

// Qt's one line about the GL integration left out on purpose.
void withoutGlWarning(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg && message.contains(QLatin1String("Cannot create platform OpenGL context")))
        return;
    if (previousMessageHandler)
        previousMessageHandler(type, context, message);
}

} // namespace

int main(int argc, char** argv)
{
    // glibc gives threads that allocate at once arenas of their own, up to eight a core, and each
    // arena keeps what its threads freed. A host runs some sixty threads (the media stack's, the
    // encoders' pools); held to two arenas it measured a few MB smaller (8 MB on average over
    // nine paired rows, H.264 and H.265 hosts), at the same rate.
    kovra::platform::limitHeapArenas(2);
    // The autostart entry's mark leaves the environment before any thread could read it.
    kovra::LaunchAtLogin::launchedAtLogin();
    // The install's bundle information names the version once an update swapped it in (the
    // updater reads it there too); a build run from its tree has none and shows its own.
    const auto shown
        = kovra::update::shownVersion(kovra::update::runningBundlePath(), KOVRA_VERSION, KOVRA_BUILD);
    kovra::AppShell shell(
        { .version = QString::fromStdString(shown.version), .build = QString::fromStdString(shown.build) });
    kovra::viewer::attachKeyTapSwitches(shell.switches());
    kovra::attachMenuBarSwitches(shell);
    // Sessions the native seat does not serve show in Chromium's web view, which wants its
    // switches and shared GL contexts before the application exists. Only a viewer run opens
    // one at once, so only it loads the web seat module (the web engine and Qt Quick) before the
    // application; any other run loads it with its first web seat (WebSeatModule), and a host
    // that shows none never maps it. The web engine makes its shared GL context as the
    // application starts, which loads the GL driver (with llvmpipe about 60 MB resident); a run
    // that opens no session at once starts without Qt's GL integration (unless one is asked for),
    // except where the person turned the cable picture on: a session opened later from the tray or
    // "Your Devices" draws that picture with GL, and without it the cable would never be used.
    const bool viewerRun = mayOpenWebSeats(argc, argv);
    // libx264 asks for huge pages on its buffers, each then resident in 2 MB steps from its first
    // byte (its bit stream buffer for every thread is 8 MB at 1080p, a few kB of it written): a
    // host in ordinary pages held 10 MB less at the same rate. A viewer run keeps the default.
    if (!viewerRun)
        kovra::platform::declineHugePages();
    const bool cablePicture
        = kovra::platform::Defaults::standard().boolValue(kovra::viewer::cablerules::kEnabledKey);
    const bool withoutGl
        = !viewerRun && !cablePicture && qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION");
    // The web engine draws with the application's shared GL context (made as the application
    // starts, an empty one where GL is off), also when its module loads later.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (viewerRun) {
        if (const auto* seat = kovra::viewer::WebSeatModule::entry())
            seat->prepare();
    } else if (withoutGl) {
        qputenv("QT_XCB_GL_INTEGRATION", "none");
        previousMessageHandler = qInstallMessageHandler(withoutGlWarning);
    }
    shell.onApplicationReady = [withoutGl](kovra::AppShell& app) {
        if (withoutGl) {
            // The application exists: programs this one starts get the environment it was given.
            qunsetenv("QT_XCB_GL_INTEGRATION");
            qInstallMessageHandler(previousMessageHandler);
        }
        // The keyboard is let go before the rooms are left.
        kovra::viewer::installKeyTapQuitStep(*app.quit());
        // Banners a full-screen lock holds show again at quit; a start puts back a dead run's hold.
        kovra::viewer::installBannerHushSteps(app.launch(), *app.quit());
        // Kovra Lock: the tray's lock rows, lock links, the quit refusal while it is up.
        kovra::installHostLockLaunch(app);
        // The curtain a viewer raises covers this computer's screens with windows of its own.
        kovra::installCurtainWindows();
        // At quit the host leaves its rooms and stops its local servers, whatever ended the app.
        kovra::HostController::shared().installQuitSteps(*app.quit());
        // Hosting starts the agent interface (assistants acting on this desktop) with it.
        kovra::HostController::shared().hooks().startAgentInterface
            = [] { kovra::AgentInterface::shared().start(); };
        // Every window's app menu offers where the app shows itself ("Show In").
        if (auto* presence = app.presence())
            kovra::ui::appMenuShowIn()
                = [presence](QWidget* parent) { return kovra::PresenceCommands { *presence }.menu(parent); };
        // The settings window: every app menu's "Settings…" and the tray's settings button.
        kovra::settings::installSettingsWindow(app);
        // The main window the tray's "Open" rows and notices bring forward: the home window.
        const auto showMain
            = [](bool activate) { kovra::viewer::ViewerRole::shared().showHome(std::nullopt, activate); };
        if (auto* presence = app.presence(); presence && !presence->openMainWindow)
            presence->openMainWindow = [showMain] { showMain(true); };
        // Every window's app menu brings it forward too ("Your Devices").
        kovra::ui::appShowMainWindow() = [showMain] { showMain(true); };
        // ... and quits, through the shell's quit rules; a refusal (the host lock) is said.
        kovra::ui::appQuit() = [&app] {
            if (const auto refusal = app.quitGate().refusal()) {
                app.log(QStringLiteral("quit: refused (%1)").arg(*refusal));
                QMessageBox::information(
                    nullptr, QStringLiteral("Kovra cannot quit now"), *refusal + QLatin1Char('.'));
                return;
            }
            app.requestQuit();
        };
        // The tray icon shows the host's state from launch.
        kovra::installMenuBarLaunch(
            app,
            [](const kovra::viewer::SessionRequest& r) {
                kovra::viewer::ViewerRole::shared().openSession(r);
            },
            [showMain] { showMain(false); });
        // A screen arrangement a run that died left folded (road mode) is put back.
        app.launch().fill(QString::fromLatin1(kovra::LaunchAnchor::roadDisplaysHeal),
            QStringLiteral("display heal"), []() -> std::optional<int> {
                kovra::HostController::shared().healDisplaysAtLaunch();
                return std::nullopt;
            });
        // The first time this computer hosts, it opens at login from then on (once per install,
        // unless the person chose).
        app.launch().fill(QString::fromLatin1(kovra::LaunchAnchor::hostAutoStart),
            QStringLiteral("open at login for hosting"), []() -> std::optional<int> {
                auto& host = kovra::HostController::shared();
                QObject::connect(&host, &kovra::HostController::stateChanged, &host,
                    [&host, wasHosting = false]() mutable {
                        if (host.publishing() && !wasHosting)
                            kovra::LaunchAtLogin::shared().adoptHostDefault();
                        wasHosting = host.publishing();
                    });
                return std::nullopt;
            });
        // Hosting starts with the launch unless the auto-start setting ("autostart2") is off.
        app.launch().fill(QString::fromLatin1(kovra::LaunchAnchor::hostAutoStart), QStringLiteral("host"),
            []() -> std::optional<int> {
                auto& host = kovra::HostController::shared();
                host.watchForGoingAway();
                const auto settings = kovra::platform::Defaults::standard();
                host.autoStartRetrying(!settings.contains("autostart2") || settings.boolValue("autostart2"));
                return std::nullopt;
            });
        // The desktop's accessibility switch goes back as it was when a run that turned it on for
        // an Electron program ended without putting it back (other programs' controls, made here).
        app.launch().fill(QString::fromLatin1(kovra::LaunchAnchor::hostAutoStart),
            QStringLiteral("accessibility switch"), []() -> std::optional<int> {
                kovra::platform::desktopWindowElements();
                return std::nullopt;
            });
        // Window launchers an earlier build kept in ~/Applications/Tarnwell move into the
        // applications folder, where the desktop's menus list them.
        app.launch().fill(QString::fromLatin1(kovra::LaunchAnchor::roadDisplaysHeal),
            QStringLiteral("window launchers"), []() -> std::optional<int> {
                namespace teleport = kovra::viewer::teleport;
                const auto places = teleport::LauncherPlaces::standard();
                const auto moved
                    = teleport::TarnwellLauncherMint::carryFrom(places, teleport::LauncherPlaces::earlierFolder());
                if (!moved.empty())
                    kovra::AppShell::log(QStringLiteral("window launchers: moved %1 to %2")
                                .arg(moved.size())
                                .arg(QString::fromStdString(places.folder.string())));
                return std::nullopt;
            });
        // The private tunnel follows the person's stored intent (helper engine only at launch).
        kovra::rail::installRailLaunch(app);
        // The host lock's network watch judges the network from launch and logs each verdict.
        kovra::installNetworkWatchLaunch(app);
        // The self-updater: its launch step, the install at quit, the tray's and nudge's calls.
        kovra::installUpdaterLaunch(app);
    };
    kovra::installUpdaterSwitches(shell);
    // The lock cover's looks drawn to files for review.
    kovra::installCoverRenderSwitch(shell);
    // Plug in and go: its two switches, its link and its launch step.
    kovra::installPlugInScreenLaunch(shell);
    kovra::installFitSelftestSwitch(shell);
    // The permission wizard kit: --permission-check, its configuration and checks at launch.
    kovra::installPermissionKit(shell);
    // The host lock's decisions as named cases.
    kovra::installLockSelftestSwitch(shell);
    // The account layer chains its link handlers after the ones above.
    kovra::account::installAccountLaunch(shell);
    // The viewer's calls to the pairing service carry the account's token.
    kovra::viewerConnectServices().accountToken = [] { return kovra::account::accountTokenNow(); };
    // Login items, the capture gate, the legacy carry.
    kovra::installAppServicesLaunch(shell);
    // The reconnect wizard after a move, its self-test and window shot, the reachability notice.
    kovra::installReconnectLaunch(shell);
    // The feedback keys at launch; the usage journal's last write at quit.
    kovra::feedback::installFeedbackLaunch(shell);
    // Remote help from a terminal: "--assist <code>" runs one session in a process of its own.
    kovra::installAssistLaunch(shell);
    // The viewer role: "--open <address> --pair-code <code>" views and drives a host instead of hosting.
    kovra::viewer::ViewerRole::shared().install(shell);
    kovra::viewer::ViewerRole::shared().setWebSeatMaker(&kovra::viewer::WebSeatModule::makeSeat);
    kovra::viewer::ViewerRole::shared().setWebSeatWarmer(&kovra::viewer::WebSeatModule::warm);
    kovra::viewer::installWebSeatSelftestSwitch(shell);
    kovra::viewer::ViewerRole::shared().setSettingsSectionMaker(&kovra::settings::homeSettingsSection);
    return shell.run(argc, argv);
}
