#include "platform/linux/logind_bus.h"

#include "platform/linux/system_bus.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>

#include <unistd.h>

namespace kovra::platform {

QDBusConnection logindBus()
{
    return systemBusUnless("KOVRA_LOGIND_BUS", QStringLiteral("kovra-logind"));
}

QString logindSessionPath(QDBusConnection& bus, int timeoutMs)
{
    const QString service = logindService();
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(service).value())
        return {};
    auto call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetSessionByPID"));
    call << static_cast<uint>(getpid());
    const QDBusReply<QDBusObjectPath> reply = bus.call(call, QDBus::Block, timeoutMs);
    return reply.isValid() ? reply.value().path() : QString();
}

} // namespace kovra::platform
