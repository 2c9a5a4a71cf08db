#include "platform/metered_network.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>

namespace kovra::platform {
namespace {

constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";

class NetworkManagerMetered : public MeteredNetwork {
public:
    bool metered() const override
    {
        QDBusInterface properties(kNetworkManager, "/org/freedesktop/NetworkManager",
            "org.freedesktop.DBus.Properties", QDBusConnection::systemBus());
        properties.setTimeout(500);
        QDBusReply<QDBusVariant> reply = properties.call("Get", QString(kNetworkManager), QString("Metered"));
        if (!reply.isValid())
            return false;
        // NMMetered: 1 yes, 3 guessed yes; 0 unknown, 2 no, 4 guessed no.
        const uint value = reply.value().variant().toUInt();
        return value == 1 || value == 3;
    }
    std::string backend() const override { return "networkmanager"; }
};

} // namespace

std::unique_ptr<MeteredNetwork> createMeteredNetwork()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(kNetworkManager).value())
        return std::make_unique<NetworkManagerMetered>();
    return std::make_unique<SimMeteredNetwork>();
}

} // namespace kovra::platform
