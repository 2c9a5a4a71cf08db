#include "app/reconnect/reconnect_launch.h"

#include "app/host/host_controller.h"
#include "app/reconnect/device_move.h"
#include "app/reconnect/kovra_reconnect.h"
#include "app/reconnect/reachability_notice.h"
#include "app/reconnect/reconnect_wizard.h"
#include "app/services/app_seams.h"
#include "app/services/capture_gate.h"
#include "app/shell/app_shell.h"
#include "app/shell/launch_sequence.h"
#include "app/shell/link_router.h"

#include <QCoreApplication>

namespace kovra {

void installReconnectLaunch(AppShell& shell)
{
    shell.switches().attach(
        QStringLiteral("--reconnect-selftest"),
        [](const QStringList&) { return VQDeviceMove::selftest() ? 0 : 1; },
        QStringLiteral("check the move detection's fingerprints and record, and the Done label's contrast"),
        false);
    shell.switches().attach(
        QStringLiteral("--reconnect-windowshot"),
        [](const QStringList& arguments) {
            return CaptureGate::guarded(arguments, QStringLiteral("--reconnect-windowshot"),
                [](const QString& folder) { return KovraReconnect::windowshot(folder.toStdString()); });
        },
        QStringLiteral("<folder>: renders the reconnect wizard's pages (capture runs only)"));

    // The tray asks whether this launch found a move (then the checklist shows the permissions) and
    // arms the reachability notice once it asked the host to start.
    auto& seams = AppSeams::shared();
    seams.reconnectTookTheMove = [] { return KovraReconnect::tookTheMove; };
    seams.armReachabilityNotice
        = [](bool autoStart) { ReachabilityNotice::armIfNeeded(HostController::shared(), autoStart); };

    // The identity is settled before the launch runs (the clone guard renewed it when the machine id
    // changed), so the checklist's rows can say so.
    shell.launch().fill(QString::fromLatin1(LaunchAnchor::idleSessionCloser),
        QStringLiteral("reconnect wizard"), []() -> std::optional<int> {
            if (LaunchSwitches::isCommandLineRun(QCoreApplication::arguments().mid(1)))
                return std::nullopt;
            KovraReconnect::configure();
            return std::nullopt;
        });
    auto previous = std::move(shell.onApplicationReady);
    shell.onApplicationReady = [previous](AppShell& app) {
        if (previous)
            previous(app);
        QObject::connect(app.links(), &LinkRouter::connectionsRequested, app.links(), [] {
            // A run that never configured the wizard shows the checklist without detecting a move.
            if (VQReconnectWizard::items.empty()) {
                VQReconnectWizard::product = KovraReconnect::product();
                VQReconnectWizard::accent = &KovraReconnect::accent;
                VQReconnectWizard::items = KovraReconnect::items(KovraReconnect::Owners::live());
            }
            VQReconnectWizard::present();
        });
    };
}

} // namespace kovra
