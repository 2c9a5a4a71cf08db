#include "platform/linux/logind_bus.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>

#include <cstdlib>
#include <unistd.h>

namespace kovra::platform {

QDBusConnection logindBus()
{
    const char* address = std::getenv("KOVRA_LOGIND_BUS");
    if (!address || !*address)
        return QDBusConnection::systemBus();
    const QString name = QStringLiteral("kovra-logind:") + QString::fromUtf8(address);
    QDBusConnection bus(name);
    if (bus.isConnected())
        return bus;
    return QDBusConnection::connectToBus(QString::fromUtf8(address), name);
}

QString logindSessionPath(QDBusConnection& bus, int timeoutMs)
{
    const QString service = QStringLiteral("org.freedesktop.login1");
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(service).value())
        return {};
    auto call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetSessionByPID"));
    call << static_cast<uint>(getpid());
    const QDBusReply<QDBusObjectPath> reply = bus.call(call, QDBus::Block, timeoutMs);
    return reply.isValid() ? reply.value().path() : QString();
}

} // namespace kovra::platform
