// ScreenLocker over logind's D-Bus interface: the session is this process's own when it has one
// (GetSessionByPID), else the user's display session (a user unit belongs to no session).
#include "platform/linux/logind_bus.h"
#include "platform/screen_locker.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QThread>
#include <QUuid>

#include <mutex>
#include <thread>
#include <unistd.h>

namespace kovra::platform {

namespace {

const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kUser = QStringLiteral("org.freedesktop.login1.User");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
constexpr int callTimeoutMs = 2000;

class LogindScreenLocker final : public ScreenLocker {
public:
    explicit LogindScreenLocker(std::string busAddress)
        : address_(std::move(busAddress))
        , name_(QStringLiteral("kovra-screen-locker-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
    {
    }

    ~LogindScreenLocker() override
    {
        if (!address_.empty())
            QDBusConnection::disconnectFromBus(name_);
    }

    ScreenLockOutcome lockNow(std::chrono::milliseconds confirm) override
    {
        std::lock_guard guard(mutex_);
        QDBusConnection bus = connection();
        if (!bus.isConnected())
            return { false, "no system bus" };
        QString id;
        const QString path = sessionPath(bus, &id);
        if (path.isEmpty())
            return { false, "no logind session for this user" };
        auto call = QDBusMessage::createMethodCall(
            logindService(), kManagerPath, kManager, QStringLiteral("LockSession"));
        call << id;
        const QDBusMessage reply = bus.call(call, QDBus::Block, callTimeoutMs);
        if (reply.type() == QDBusMessage::ErrorMessage)
            return { false, "refused: " + reply.errorMessage().toStdString() };
        const auto deadline = std::chrono::steady_clock::now() + confirm;
        for (;;) {
            if (lockedHint(bus, path) == true)
                return { true, {} };
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(confirm).count() / 1000.0;
        return { false,
            "the session did not report itself locked within " + QString::number(seconds).toStdString()
                + " s" };
    }

    ScreenUnlockRequest unlockNow() override
    {
        std::lock_guard guard(mutex_);
        QDBusConnection bus = connection();
        if (!bus.isConnected())
            return { false, "no system bus" };
        QString id;
        if (sessionPath(bus, &id).isEmpty())
            return { false, "no logind session for this user" };
        auto call = QDBusMessage::createMethodCall(
            logindService(), kManagerPath, kManager, QStringLiteral("UnlockSession"));
        call << id;
        const QDBusMessage reply = bus.call(call, QDBus::Block, callTimeoutMs);
        if (reply.type() == QDBusMessage::ErrorMessage)
            return { false, "refused: " + reply.errorMessage().toStdString() };
        return { true, {} };
    }

    std::optional<bool> isLocked() override
    {
        std::lock_guard guard(mutex_);
        QDBusConnection bus = connection();
        if (!bus.isConnected())
            return std::nullopt;
        const QString path = sessionPath(bus, nullptr);
        if (path.isEmpty())
            return std::nullopt;
        return lockedHint(bus, path);
    }

private:
    QDBusConnection connection()
    {
        if (address_.empty())
            return QDBusConnection::systemBus();
        QDBusConnection bus(name_);
        if (bus.isConnected())
            return bus;
        return QDBusConnection::connectToBus(QString::fromStdString(address_), name_);
    }

    static QVariant property(
        QDBusConnection& bus, const QString& path, const QString& iface, const QString& name)
    {
        auto call = QDBusMessage::createMethodCall(logindService(), path, kProperties, QStringLiteral("Get"));
        call << iface << name;
        const QDBusMessage reply = bus.call(call, QDBus::Block, callTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return reply.arguments().constFirst().value<QDBusVariant>().variant();
    }

    static std::optional<bool> lockedHint(QDBusConnection& bus, const QString& path)
    {
        const QVariant v = property(bus, path, kSession, QStringLiteral("LockedHint"));
        if (!v.isValid() || v.typeId() != QMetaType::Bool)
            return std::nullopt;
        return v.toBool();
    }

    static QString sessionPath(QDBusConnection& bus, QString* id)
    {
        QString path;
        auto byPid = QDBusMessage::createMethodCall(
            logindService(), kManagerPath, kManager, QStringLiteral("GetSessionByPID"));
        byPid << static_cast<uint>(getpid());
        QDBusReply<QDBusObjectPath> own = bus.call(byPid, QDBus::Block, callTimeoutMs);
        if (own.isValid())
            path = own.value().path();
        if (path.isEmpty()) {
            auto byUser = QDBusMessage::createMethodCall(
                logindService(), kManagerPath, kManager, QStringLiteral("GetUser"));
            byUser << static_cast<uint>(getuid());
            QDBusReply<QDBusObjectPath> user = bus.call(byUser, QDBus::Block, callTimeoutMs);
            if (user.isValid()) {
                // Display is (so): the session id and its object path.
                const QVariant display = property(bus, user.value().path(), kUser, QStringLiteral("Display"));
                if (display.canConvert<QDBusArgument>()) {
                    const QDBusArgument arg = display.value<QDBusArgument>();
                    QString sid;
                    QDBusObjectPath spath;
                    arg.beginStructure();
                    arg >> sid >> spath;
                    arg.endStructure();
                    if (spath.path() != QLatin1String("/"))
                        path = spath.path();
                }
            }
        }
        if (path.isEmpty())
            return {};
        if (id) {
            const QVariant v = property(bus, path, kSession, QStringLiteral("Id"));
            *id = v.toString();
            if (id->isEmpty())
                return {};
        }
        return path;
    }

    std::mutex mutex_;
    std::string address_;
    QString name_;
};

} // namespace

std::unique_ptr<ScreenLocker> createScreenLocker(const std::string& busAddress)
{
    std::string address = busAddress;
    if (address.empty()) {
        if (const char* env = std::getenv("KOVRA_LOGIND_BUS"); env && *env)
            address = env;
    }
    return std::make_unique<LogindScreenLocker>(std::move(address));
}

} // namespace kovra::platform
