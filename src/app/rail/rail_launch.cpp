#include "app/rail/rail_launch.h"

#include "app/rail/rail_daemon_gate.h"
#include "app/rail/rail_tunnel.h"
#include "app/services/login_item_gate.h"
#include "app/shell/app_shell.h"
#include "app/shell/launch_sequence.h"

namespace kovra::rail {

void installRailLaunch(AppShell& shell)
{
    // The login-item gate answers for the tunnel's helper from here on, before the launch reads the
    // items; the tunnel's own parts put in the object they then use.
    LoginItemGate::shared().provide(LoginItem::daemon(kRailHelperUnit),
        std::make_shared<PrivdDaemonService>(PrivdDaemonService::Setup::current()));
    shell.launch().fill(QString::fromLatin1(LaunchAnchor::hostAutoStart), QStringLiteral("private tunnel"),
        []() -> std::optional<int> {
            RailTunnel::shared().restoreIntentAtLaunch();
            return std::nullopt;
        });
}

} // namespace kovra::rail
