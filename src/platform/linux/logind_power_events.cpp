#include "platform/linux/logind_power_events.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

namespace kovra::platform {

namespace {
const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSignal = QStringLiteral("PrepareForSleep");
} // namespace

bool LogindPowerEvents::available()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    return bus.interface()->isServiceRegistered(kService).value();
}

void LogindPowerEvents::start(Handler handler)
{
    m_handler = std::move(handler);
    if (!m_connected)
        m_connected = QDBusConnection::systemBus().connect(
            kService, kPath, kInterface, kSignal, this, SLOT(prepareForSleep(bool)));
}

void LogindPowerEvents::cancel()
{
    m_handler = nullptr;
    if (m_connected)
        QDBusConnection::systemBus().disconnect(
            kService, kPath, kInterface, kSignal, this, SLOT(prepareForSleep(bool)));
    m_connected = false;
}

void LogindPowerEvents::prepareForSleep(bool sleeping)
{
    if (m_handler)
        m_handler(sleeping ? PowerEvent::willSleep : PowerEvent::didWake);
}

} // namespace kovra::platform
