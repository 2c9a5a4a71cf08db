#include "platform/linux/logind_power_events.h"

#include "platform/linux/logind_bus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

namespace kovra::platform {

namespace {
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSignal = QStringLiteral("PrepareForSleep");
const QString kShutdownSignal = QStringLiteral("PrepareForShutdown");
} // namespace

bool LogindPowerEvents::available()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    return bus.interface()->isServiceRegistered(logindService()).value();
}

void LogindPowerEvents::start(Handler handler)
{
    m_handler = std::move(handler);
    if (!m_connected)
        m_connected = QDBusConnection::systemBus().connect(
            logindService(), kPath, kInterface, kSignal, this, SLOT(prepareForSleep(bool)));
    if (!m_shutdownConnected)
        m_shutdownConnected = QDBusConnection::systemBus().connect(
            logindService(), kPath, kInterface, kShutdownSignal, this, SLOT(prepareForShutdown(bool)));
}

void LogindPowerEvents::cancel()
{
    m_handler = nullptr;
    if (m_connected)
        QDBusConnection::systemBus().disconnect(
            logindService(), kPath, kInterface, kSignal, this, SLOT(prepareForSleep(bool)));
    m_connected = false;
    if (m_shutdownConnected)
        QDBusConnection::systemBus().disconnect(
            logindService(), kPath, kInterface, kShutdownSignal, this, SLOT(prepareForShutdown(bool)));
    m_shutdownConnected = false;
}

void LogindPowerEvents::prepareForSleep(bool sleeping)
{
    if (m_handler)
        m_handler(sleeping ? PowerEvent::willSleep : PowerEvent::didWake);
}

void LogindPowerEvents::prepareForShutdown(bool goingDown)
{
    // Sent false when a shutdown was cancelled: nothing to undo here.
    if (goingDown && m_handler)
        m_handler(PowerEvent::willPowerOff);
}

} // namespace kovra::platform
