#include "app/ui/menubar/menubar_launch.h"

#include "app/account/account_session.h"
#include "app/account/lan_auth.h"
#include "app/host/host_controller.h"
#include "app/host/viewing_devices.h"
#include "app/rail/rail_tunnel.h"
#include "app/services/app_seams.h"
#include "app/services/launch_at_login.h"
#include "app/shell/app_presence.h"
#include "app/shell/app_shell.h"
#include "app/shell/diag_log.h"
#include "app/shell/launch_sequence.h"
#include "app/shell/notification_center.h"
#include "app/shell/theme_store.h"
#include "app/ui/menubar/host_panel.h"
#include "app/ui/menubar/menubar_hooks.h"
#include "app/ui/menubar/menubar_label.h"
#include "app/ui/menubar/menubar_panel.h"
#include "app/ui/menubar/menubar_toast.h"
#include "app/ui/session/session_tab_host.h"
#include "app/ui/session/session_window.h"
#include "app/ui/session/window_tabbing_guard.h"
#include "app/viewer/bar/keep_connected.h"
#include "app/viewer/input/host_lock.h"

#include <QApplication>
#include <QTimer>

namespace kovra {

namespace {

// The windows as the tab harnesses see them: a tab host stands for its pages, one group.
QList<WindowTabFacts> windowFacts(bool sessionsOnly)
{
    QList<WindowTabFacts> out;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() && !sessionsOnly)
            continue;
        const auto describe = [](QWidget* window, const QString& group) {
            const ui::WindowTabbing tabbing = ui::windowTabbing(window);
            return WindowTabFacts { window->windowTitle(), QString::fromStdString(tabbing.identifier),
                static_cast<int>(tabbing.mode), group };
        };
        if (auto* host = qobject_cast<ui::SessionTabHost*>(w)) {
            const QString group = host->count() >= 2
                ? QStringLiteral("0x%1").arg(reinterpret_cast<quintptr>(host), 0, 16)
                : QString();
            for (ui::SessionWindow* page : host->sessions())
                out << describe(page, group);
        } else if (!sessionsOnly || qobject_cast<ui::SessionWindow*>(w)) {
            out << describe(w, QString());
        }
    }
    return out;
}

} // namespace

MenuBarPanel* installMenuBar(AppPresence& presence)
{
    StatusItem* item = presence.statusItem();
    if (!item)
        return nullptr;
    auto* label = new MenuBarLabel(HostController::shared(), ThemeStore::shared(), *item, &presence);
    // Who asks to pair, under the icon, with the way to the window that answers.
    label->showRequests = [&presence](const std::vector<std::string>& names) {
        const QString who = names.size() == 1 ? QString::fromStdString(names.front())
                                              : QStringLiteral("%1 devices").arg(names.size());
        MenuBarToast::shared().show(who + (names.size() == 1 ? QStringLiteral(" asks to pair with this computer")
                                                             : QStringLiteral(" ask to pair with this computer")),
            QStringLiteral("Allow or Decline it in Kovra's home window. Only allow a device you "
                           "know: it can then see and control this screen."),
            std::nullopt, MenuBarToast::Action { QStringLiteral("Show the request"), [&presence] { presence.reopen(); } });
    };
    // The notice hangs from the icon.
    MenuBarToast::shared().anchor = [item]() -> std::optional<QRect> {
        const QRect frame = item->geometry();
        if (!item->onTray() || !frame.isValid() || frame.isEmpty())
            return std::nullopt;
        return frame;
    };
    auto* panel = new MenuBarPanel(presence, &presence);
    panel->quit = presence.quit;
    panel->lock = [] { AppSeams::shared().engageHostLock("the menu-bar menu"); };
    panel->install([&presence]() -> QWidget* {
        HostPanelParts parts;
        parts.openMainWindow = [&presence] { presence.reopen(); };
        parts.quit = presence.quit;
        parts.launch = &LaunchAtLogin::shared();
        // Handled in this process: it fronts the backbone's session window or opens one.
        parts.bringBack = [](const QUrl& link) { viewer::SessionFocusLink::openHere(link); };
        parts.settings = platform::Defaults::standard();
        parts.lanSecret = [] { return LanAuth::secret(); };
        parts.rail = &rail::RailTunnel::shared();
        parts.viewing = &ViewingDevices::shared();
        auto* content = new HostPanel(HostController::shared(), ThemeStore::shared(), std::move(parts));
        content->refreshOnShow();
        return content;
    });
    return panel;
}

void installMenuBarLaunch(AppShell& shell, std::function<void(const viewer::SessionRequest&)> openSession,
    std::function<void()> openMainQuietly)
{
    shell.launch().fill(QString::fromLatin1(LaunchAnchor::menuBarPanel),
        QStringLiteral("tray label and panel"),
        [&shell, openSession, openMainQuietly]() -> std::optional<int> {
            AppPresence* presence = shell.presence();
            MenuBarPanel* panel = presence ? installMenuBar(*presence) : nullptr;
            // A tray host that starts later gets the label and the panel then.
            if (presence && !panel)
                QObject::connect(presence, &AppPresence::trayAppeared, presence,
                    [presence] { installMenuBar(*presence); });
            // The label's hooks live as long as the app, with or without a tray host.
            MenuBarHooks::Parts parts;
            // Forward: the app's front window (if any) raised and given the focus.
            parts.bringForward = [] { AppPresence::bringFrontWindowForward(); };
            parts.openMain = [presence] {
                if (presence)
                    presence->reopen();
            };
            parts.openMainQuietly = openMainQuietly;
            parts.openSession = openSession;
            parts.keepConnected = [] { KeepConnected::shared().launch(); };
            parts.autoStart = [](bool on) { HostController::shared().autoStartRetrying(on); };
            parts.keepSignInFresh = [] { account::AccountSession::shared().startKeepingSignInFresh(); };
            // The session's cached state, never a keychain read on the main thread.
            parts.hasAccountToken = [] {
                return account::AccountSession::shared().displayState().kind
                    == account::AccountDisplayState::Kind::signedIn;
            };
            parts.environment = ui::processEnvironment;
            parts.log = [](const std::string& line) { DiagLog::shared().log(line); };
            parts.visibleWindows = [] { return windowFacts(false); };
            parts.sessionWindows = [] { return windowFacts(true); };
            parts.tabbingPreference = [] { return ui::tabbingPreference(ui::viewerSessionWindowsMode()); };
            parts.notices = &viewer::NotificationCenter::shared();
            auto* hooks = new MenuBarHooks(std::move(parts), qApp);
            // The launch task runs once the launch has finished (the icon is up by then).
            QTimer::singleShot(0, hooks, [hooks] { hooks->start(); });
            // Development hooks: the panel opens by itself 1.2 s after launch; so does the
            // auto-start notice (its "Turn it off" does nothing here).
            if (panel && qgetenv("KOVRA_OPEN_PANEL") == "1")
                QTimer::singleShot(1200, panel, [panel] { panel->togglePanel(); });
            if (qgetenv("KOVRA_OPEN_REACHABILITY_TOAST") == "1")
                QTimer::singleShot(1200, qApp, [] {
                    using namespace ReachabilityNoticeText;
                    MenuBarToast::shared().show(QString::fromUtf8(title), QString::fromUtf8(message),
                        QString::fromUtf8(footnote),
                        MenuBarToast::Action { QString::fromUtf8(action), [] {} });
                });
            return std::nullopt;
        });
}

} // namespace kovra
