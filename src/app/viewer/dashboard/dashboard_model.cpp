#include "app/viewer/dashboard/dashboard_model.h"

#include "app/viewer/bar/keep_connected.h"
#include "app/viewer/bar/session_prefs.h"
#include "app/viewer/connect/peer_path_monitor.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/dashboard/dashboard_rules.h"
#include "platform/defaults.h"

namespace kovra {

DashboardNeighbours appDashboardNeighbours()
{
    DashboardNeighbours n;
    n.lanHostname = [](const ViewerDevice& d) { return LANBrowser::shared().lanHostname(d); };
    n.onLAN = [](const ViewerDevice& d) { return LANBrowser::shared().isOnLAN(d); };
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
    n.keepsConnected = [](const std::string& id) { return KeepConnected::shared().keeps(id); };
    n.toggleKeepConnected
        = [](const std::string& id, const std::string& name) { KeepConnected::shared().toggle(id, name); };
    n.opensFullScreen = [](const std::string& id) { return FullScreenDevices::shared().contains(id); };
    n.toggleFullScreen = [](const std::string& id) { FullScreenDevices::shared().toggle(id); };
    n.fullScreenForAll = [] { return FullScreenPreference::alwaysForAll(); };
    n.recordRecent
        = [](const std::string& id, const std::string& name) { RecentSessions::shared().record(id, name); };
    return n;
}

} // namespace kovra
