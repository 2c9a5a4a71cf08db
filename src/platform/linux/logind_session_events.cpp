#include "platform/linux/logind_session_events.h"

#include "platform/linux/logind_bus.h"

namespace kovra::platform {

namespace {

const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

} // namespace

LogindSessionEvents::~LogindSessionEvents()
{
    if (m_path.isEmpty())
        return;
    QDBusConnection bus = logindBus();
    bus.disconnect(QString(), m_path, kSession, QStringLiteral("Lock"), this, SLOT(locked()));
    bus.disconnect(QString(), m_path, kSession, QStringLiteral("Unlock"), this, SLOT(unlocked()));
    bus.disconnect(
        QString(), m_path, kProperties, QStringLiteral("PropertiesChanged"), this, SLOT(propertiesChanged()));
}

bool LogindSessionEvents::start(Handler handler)
{
    m_handler = std::move(handler);
    if (!m_path.isEmpty())
        return true;
    QDBusConnection bus = logindBus();
    const QString path = logindSessionPath(bus, 2000);
    if (path.isEmpty())
        return false;
    // The sender is not matched by name: a stand-in owns the well-known name under another
    // unique name than the one the match would resolve at connect time.
    const bool ok = bus.connect(QString(), path, kSession, QStringLiteral("Lock"), this, SLOT(locked()))
        && bus.connect(QString(), path, kSession, QStringLiteral("Unlock"), this, SLOT(unlocked()))
        && bus.connect(QString(), path, kProperties, QStringLiteral("PropertiesChanged"), this,
            SLOT(propertiesChanged()));
    if (ok)
        m_path = path;
    return ok;
}

void LogindSessionEvents::locked()
{
    if (m_handler)
        m_handler("Lock");
}

void LogindSessionEvents::unlocked()
{
    if (m_handler)
        m_handler("Unlock");
}

void LogindSessionEvents::propertiesChanged()
{
    if (m_handler)
        m_handler("PropertiesChanged");
}

const QString kSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kSaverInterface = QStringLiteral("org.freedesktop.ScreenSaver");

ScreenSaverServiceEvents::~ScreenSaverServiceEvents()
{
    if (m_connected)
        QDBusConnection::sessionBus().disconnect(QString(), kSaverPath, kSaverInterface,
            QStringLiteral("ActiveChanged"), this, SLOT(activeChanged(bool)));
}

bool ScreenSaverServiceEvents::start(Handler handler)
{
    m_handler = std::move(handler);
    // Any sender: the service may start after us, under a unique name not known yet.
    if (!m_connected)
        m_connected = QDBusConnection::sessionBus().connect(QString(), kSaverPath, kSaverInterface,
            QStringLiteral("ActiveChanged"), this, SLOT(activeChanged(bool)));
    return m_connected;
}

void ScreenSaverServiceEvents::activeChanged(bool active)
{
    if (m_handler)
        m_handler(active ? "ScreenSaverOn" : "ScreenSaverOff");
}

namespace {

// The three sources under one handler; heard when any is.
class AllEvents final : public SessionEvents {
public:
    bool start(Handler handler) override
    {
        const bool session = logind_.start(handler);
        const bool saver = saver_ && saver_->start(handler);
        const bool service = service_.start(handler);
        return session || saver || service;
    }

private:
    LogindSessionEvents logind_;
    std::unique_ptr<SessionEvents> saver_ = createScreenSaverEvents();
    ScreenSaverServiceEvents service_;
};

} // namespace

std::unique_ptr<SessionEvents> createSessionEvents()
{
    return std::make_unique<AllEvents>();
}

} // namespace kovra::platform
