#include "app/rail/rail_launch.h"

#include "app/rail/rail_tunnel.h"
#include "app/shell/app_shell.h"
#include "app/shell/launch_sequence.h"

namespace kovra::rail {

void installRailLaunch(AppShell& shell)
{
    shell.launch().fill(QString::fromLatin1(LaunchAnchor::hostAutoStart), QStringLiteral("private tunnel"),
        []() -> std::optional<int> {
            RailTunnel::shared().restoreIntentAtLaunch();
            return std::nullopt;
        });
}

} // namespace kovra::rail
