#include "platform/linux/system_bus.h"

#include <cstdlib>

namespace kovra::platform {

QDBusConnection systemBusUnless(const char* variable, const QString& connectionName)
{
    const char* address = std::getenv(variable);
    if (!address || !*address)
        return QDBusConnection::systemBus();
    const QString name = connectionName + QLatin1Char(':') + QString::fromUtf8(address);
    QDBusConnection bus(name);
    if (bus.isConnected())
        return bus;
    return QDBusConnection::connectToBus(QString::fromUtf8(address), name);
}

} // namespace kovra::platform
