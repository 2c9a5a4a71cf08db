#include "platform/linux/logind_unlock_events.h"

#include "platform/linux/logind_bus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>

#include <unistd.h>

namespace kovra::platform {

namespace {

const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");

class SilentUnlockEvents final : public UnlockEvents {
public:
    void start(Handler) override { }
    void cancel() override { }
};

} // namespace

QString LogindUnlockEvents::sessionPath()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || !bus.interface()
        || !bus.interface()->isServiceRegistered(logindService()).value())
        return {};
    auto call = QDBusMessage::createMethodCall(logindService(), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetSessionByPID"));
    call << static_cast<uint>(getpid());
    QDBusReply<QDBusObjectPath> reply = bus.call(call, QDBus::Block, 2000);
    return reply.isValid() ? reply.value().path() : QString();
}

void LogindUnlockEvents::start(Handler handler)
{
    m_handler = std::move(handler);
    if (!m_path.isEmpty())
        return;
    const QString path = sessionPath();
    if (path.isEmpty())
        return;
    if (QDBusConnection::systemBus().connect(
            logindService(), path, kSessionInterface, QStringLiteral("Unlock"), this, SLOT(unlocked())))
        m_path = path;
}

void LogindUnlockEvents::cancel()
{
    m_handler = nullptr;
    if (!m_path.isEmpty())
        QDBusConnection::systemBus().disconnect(
            logindService(), m_path, kSessionInterface, QStringLiteral("Unlock"), this, SLOT(unlocked()));
    m_path.clear();
}

void LogindUnlockEvents::unlocked()
{
    if (m_handler)
        m_handler();
}

std::unique_ptr<UnlockEvents> createUnlockEvents()
{
    if (!LogindUnlockEvents::sessionPath().isEmpty())
        return std::make_unique<LogindUnlockEvents>();
    return std::make_unique<SilentUnlockEvents>();
}

} // namespace kovra::platform
