#pragma once
// xss-lock is ready to lock once its proxy of the logind session exists: before that, a screen
// saver that comes on makes it abort ("logind_session_set_locked_hint: Assertion `logind_session'
// failed"). Nothing on the bus says when the proxy is made: its making starts with a subscription
// to the session's signals (the bus's match rules, the daemon's Debug.Stats interface show it),
// and ends in xss-lock's own main loop, after which the process sleeps with nothing to do.
// Header-only.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <QFile>

#include <chrono>
#include <sys/types.h>

namespace kovra::test {

/// Whether the connection of process `pid` on the bus at `address` has subscribed to the signals
/// of the logind session object `sessionPath`.
inline bool xssLockWatchesSession(const QString& address, pid_t pid, const QString& sessionPath)
{
    const QString name = QStringLiteral("xss-lock-ready ") + address;
    struct Leave {
        QString name;
        ~Leave() { QDBusConnection::disconnectFromBus(name); }
    } leave { name };
    QDBusConnection bus = QDBusConnection::connectToBus(address, name);
    if (!bus.isConnected())
        return false;
    const QString daemon = QStringLiteral("org.freedesktop.DBus");
    const QString daemonPath = QStringLiteral("/org/freedesktop/DBus");
    const QDBusMessage rules = bus.call(QDBusMessage::createMethodCall(
                                            daemon, daemonPath, QStringLiteral("org.freedesktop.DBus.Debug.Stats"),
                                            QStringLiteral("GetAllMatchRules")),
        QDBus::Block, 2000);
    if (rules.type() != QDBusMessage::ReplyMessage || rules.arguments().isEmpty())
        return false;
    const QVariantMap byName = qdbus_cast<QVariantMap>(rules.arguments().constFirst());
    const QString wanted = QStringLiteral("path='%1'").arg(sessionPath);
    for (auto it = byName.cbegin(); it != byName.cend(); ++it) {
        if (!qdbus_cast<QStringList>(it.value()).filter(wanted).isEmpty()) {
            auto ask = QDBusMessage::createMethodCall(
                daemon, daemonPath, daemon, QStringLiteral("GetConnectionUnixProcessID"));
            ask << it.key();
            const QDBusReply<uint> owner = bus.call(ask, QDBus::Block, 2000);
            if (owner.isValid() && pid_t(owner.value()) == pid)
                return true;
        }
    }
    return false;
}

/// Fed to a wait: true once process `pid` has slept without using the CPU for three looks at
/// least 50 ms apart (its main thread asleep, its CPU time unchanged).
class QuietProcess {
public:
    explicit QuietProcess(pid_t pid)
        : pid_(pid)
    {
    }
    bool operator()()
    {
        const auto now = std::chrono::steady_clock::now();
        if (seen_ && now - lastLook_ < std::chrono::milliseconds(50))
            return false;
        lastLook_ = now;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid_));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13)
            return false;
        // After the name: state is the first field, utime and stime the 12th and 13th.
        const QByteArray sample = fields[0] + ' ' + QByteArray::number(fields[11].toLongLong() + fields[12].toLongLong());
        quietLooks_ = fields[0] == "S" && seen_ && sample == last_ ? quietLooks_ + 1 : 0;
        last_ = sample;
        seen_ = true;
        return quietLooks_ >= 2;
    }

private:
    pid_t pid_;
    bool seen_ = false;
    QByteArray last_;
    int quietLooks_ = 0;
    std::chrono::steady_clock::time_point lastLook_;
};

} // namespace kovra::test
