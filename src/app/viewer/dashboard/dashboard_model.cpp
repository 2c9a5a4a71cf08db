#include "app/viewer/dashboard/dashboard_model.h"

#include "app/viewer/connect/peer_path_monitor.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/dashboard/dashboard_rules.h"
#include "platform/defaults.h"

namespace kovra {

DashboardNeighbours appDashboardNeighbours()
{
    DashboardNeighbours n;
    n.lanHostname = [](const ViewerDevice& d) { return LANBrowser::shared().lanHostname(d); };
    n.pathTo = [](const std::string& host) {
        return PeerPathMonitor::shared().path(host, viewerConnectServices().gatewayPort);
    };
    n.offerAppleEngine = [] {
        const auto defaults = platform::Defaults::standard();
        return !defaults.contains("viewer_offer_apple_engine")
            || defaults.boolValue("viewer_offer_apple_engine");
    };
    n.appleHost = [offer = n.offerAppleEngine](const ViewerDevice& d) -> std::optional<std::string> {
        if (DashboardRules::isPC(d) || !offer())
            return std::nullopt;
        return LANBrowser::shared().lanHostname(d);
    };
    return n;
}

} // namespace kovra
