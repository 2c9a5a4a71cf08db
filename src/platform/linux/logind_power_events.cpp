#include "platform/linux/logind_power_events.h"

#include "platform/linux/logind_bus.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <functional>
#include <unistd.h>

namespace kovra::platform {

namespace {
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kSystemd = QStringLiteral("org.freedesktop.systemd1");
constexpr int kAskTimeoutMs = 2000;

// The signals and their slots, connected and disconnected together.
struct Subscription {
    QString member;
    const char* slot;
};
const Subscription kSubscriptions[] = {
    { QStringLiteral("PrepareForSleep"), SLOT(prepareForSleep(bool)) },
    { QStringLiteral("PrepareForShutdown"), SLOT(prepareForShutdown(bool)) },
    { QStringLiteral("PrepareForShutdownWithMetadata"),
        SLOT(prepareForShutdownWithMetadata(bool, QVariantMap)) },
    { QStringLiteral("SessionRemoved"), SLOT(sessionRemoved(QString, QDBusObjectPath)) },
};
const char* const kSessionSlot = SLOT(sessionChanged(QString, QVariantMap, QStringList));

// Calls `message` and hands its reply to `done` on this thread, unless the answer comes too late.
void ask(QDBusConnection& bus, const QDBusMessage& message, QObject* owner,
    std::function<void(const QDBusMessage&)> done)
{
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, kAskTimeoutMs), owner);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner,
        [watcher, done = std::move(done)](QDBusPendingCallWatcher*) {
            watcher->deleteLater();
            done(watcher->reply());
        });
}

QDBusMessage getProperty(
    const QString& service, const QString& path, const QString& interface, const QString& name)
{
    auto call = QDBusMessage::createMethodCall(service, path, kProperties, QStringLiteral("Get"));
    call << interface << name;
    return call;
}

// The value inside a Get reply's variant; invalid for an error.
QVariant propertyValue(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
}
} // namespace

LogindPowerEvents::LogindPowerEvents()
    : bus_(logindBus())
{
}

bool LogindPowerEvents::available()
{
    QDBusConnection bus = logindBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    return bus.interface()->isServiceRegistered(logindService()).value();
}

std::optional<PowerEvent> LogindPowerEvents::shutdownKind(const QString& type)
{
    QString kind = type;
    if (kind.endsWith(QLatin1String(".target")))
        kind.chop(7);
    if (kind == QLatin1String("reboot") || kind == QLatin1String("soft-reboot")
        || kind == QLatin1String("kexec"))
        return PowerEvent::willRestart;
    if (kind == QLatin1String("poweroff") || kind == QLatin1String("halt"))
        return PowerEvent::willShutDown;
    return std::nullopt;
}

void LogindPowerEvents::start(Handler handler)
{
    m_handler = std::move(handler);
    connectSignals(true);
    if (!sessionPath_.isEmpty())
        return;
    // This process's session, whose end is a log-out; asked without holding up the caller.
    auto call = QDBusMessage::createMethodCall(
        logindService(), kPath, kInterface, QStringLiteral("GetSessionByPID"));
    call << static_cast<uint>(::getpid());
    ask(bus_, call, this, [this](const QDBusMessage& reply) {
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            sessionPath_ = qvariant_cast<QDBusObjectPath>(reply.arguments().constFirst()).path();
    });
}

void LogindPowerEvents::cancel()
{
    m_handler = nullptr;
    ++generation_;
    connectSignals(false);
}

void LogindPowerEvents::connectSignals(bool on)
{
    if (on == m_connected)
        return;
    for (const auto& s : kSubscriptions) {
        if (on)
            bus_.connect(logindService(), kPath, kInterface, s.member, this, s.slot);
        else
            bus_.disconnect(logindService(), kPath, kInterface, s.member, this, s.slot);
    }
    // Every session's property changes, taken before this process's session is known (so none
    // is missed while logind answers); sessionChanged keeps this session's.
    if (on)
        bus_.connect(
            logindService(), QString(), kProperties, QStringLiteral("PropertiesChanged"), this, kSessionSlot);
    else
        bus_.disconnect(
            logindService(), QString(), kProperties, QStringLiteral("PropertiesChanged"), this, kSessionSlot);
    m_connected = on;
}

void LogindPowerEvents::prepareForSleep(bool sleeping)
{
    report(sleeping ? PowerEvent::willSleep : PowerEvent::didWake);
}

void LogindPowerEvents::prepareForShutdown(bool goingDown)
{
    ++generation_;
    if (!goingDown) {
        // A cancelled shutdown: nothing to undo, and the next one is reported afresh.
        shutdownReported_ = false;
        return;
    }
    if (!shutdownReported_)
        askPreparingMetadata(generation_);
}

void LogindPowerEvents::prepareForShutdownWithMetadata(bool goingDown, const QVariantMap& metadata)
{
    if (!goingDown)
        return; // the plain signal comes with it
    reportShutdown(shutdownKind(metadata.value(QStringLiteral("type")).toString()));
}

void LogindPowerEvents::askPreparingMetadata(uint64_t generation)
{
    ask(bus_,
        getProperty(logindService(), kPath, kInterface, QStringLiteral("PreparingForShutdownWithMetadata")),
        this, [this, generation](const QDBusMessage& reply) {
            if (generation != generation_ || shutdownReported_)
                return;
            const QVariant value = propertyValue(reply);
            const QVariantMap metadata = value.canConvert<QDBusArgument>()
                ? qdbus_cast<QVariantMap>(value.value<QDBusArgument>())
                : value.toMap();
            if (const auto kind = shutdownKind(metadata.value(QStringLiteral("type")).toString()))
                reportShutdown(kind);
            else
                askScheduledShutdown(generation);
        });
}

void LogindPowerEvents::askScheduledShutdown(uint64_t generation)
{
    ask(bus_, getProperty(logindService(), kPath, kInterface, QStringLiteral("ScheduledShutdown")), this,
        [this, generation](const QDBusMessage& reply) {
            if (generation != generation_ || shutdownReported_)
                return;
            const QVariant value = propertyValue(reply);
            QString type;
            if (value.canConvert<QDBusArgument>()) {
                const QDBusArgument arg = value.value<QDBusArgument>();
                qulonglong usec = 0;
                arg.beginStructure();
                arg >> type >> usec;
                arg.endStructure();
            }
            if (const auto kind = shutdownKind(type))
                reportShutdown(kind);
            else
                askSystemdJobs(generation);
        });
}

void LogindPowerEvents::askSystemdJobs(uint64_t generation)
{
    const auto call = QDBusMessage::createMethodCall(kSystemd, QStringLiteral("/org/freedesktop/systemd1"),
        kSystemd + QStringLiteral(".Manager"), QStringLiteral("ListJobs"));
    ask(bus_, call, this, [this, generation](const QDBusMessage& reply) {
        if (generation != generation_ || shutdownReported_)
            return;
        std::optional<PowerEvent> kind;
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
            && reply.arguments().constFirst().canConvert<QDBusArgument>()) {
            // a(usssoo): id, unit, job type, state, job path, unit path.
            const QDBusArgument jobs = reply.arguments().constFirst().value<QDBusArgument>();
            jobs.beginArray();
            while (!jobs.atEnd()) {
                uint id = 0;
                QString unit, type, state;
                QDBusObjectPath job, unitPath;
                jobs.beginStructure();
                jobs >> id >> unit >> type >> state >> job >> unitPath;
                jobs.endStructure();
                if (!kind)
                    kind = shutdownKind(unit);
            }
            jobs.endArray();
        }
        reportShutdown(kind);
    });
}

void LogindPowerEvents::reportShutdown(std::optional<PowerEvent> kind)
{
    if (shutdownReported_)
        return;
    shutdownReported_ = true;
    report(kind.value_or(PowerEvent::willPowerOff));
}

void LogindPowerEvents::sessionRemoved(const QString&, const QDBusObjectPath& path)
{
    if (!sessionPath_.isEmpty() && path.path() == sessionPath_ && !shutdownReported_ && !sessionEnded_) {
        sessionEnded_ = true;
        report(PowerEvent::willLogOut);
    }
}

void LogindPowerEvents::sessionChanged(
    const QString& interface, const QVariantMap& changed, const QStringList&)
{
    // A session closing while the machine stays up is a log-out; during a shutdown every session
    // closes, and the shutdown was said already.
    if (!calledFromDBus() || sessionPath_.isEmpty() || message().path() != sessionPath_)
        return;
    if (interface != kSessionInterface
        || changed.value(QStringLiteral("State")).toString() != QLatin1String("closing"))
        return;
    if (!shutdownReported_ && !sessionEnded_) {
        sessionEnded_ = true;
        report(PowerEvent::willLogOut);
    }
}

void LogindPowerEvents::report(PowerEvent event)
{
    if (m_handler)
        m_handler(event);
}

} // namespace kovra::platform
