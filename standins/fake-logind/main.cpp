// kovra-fake-logind: the part of logind the host lock and the remote unlock use, on a private bus,
// for tests only.
//   kovra-fake-logind --bus <address> [--mode confirm|refuse|silent] [--unlock-mode confirm|refuse|silent]
// confirm: LockSession (UnlockSession) sets (clears) the session's LockedHint; refuse: it answers
// with an error; silent: it answers but the hint stays (no screen locker honours it). A change of
// the hint sends the session's Lock or Unlock signal and PropertiesChanged, as logind does.
// SetLockMode(s) and SetUnlockMode(s) on any path switch the lock and unlock modes while it
// runs. Suspend sends the manager's PrepareForSleep(true), as logind does before a sleep; the
// machine then stays "asleep" until WakeUp sends PrepareForSleep(false). Every call is printed as one line on standard output ("LockSession c1"); "ready" once the
// name is owned. The session's Timestamp (login time) is fixed, 1,700,000,000.5 s after 1970; the
// session is always Active.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <cstdio>
#include <unistd.h>

namespace {

const QString kSessionPath = QStringLiteral("/org/freedesktop/login1/session/c1");
// The session's login time (its Timestamp): 2023-11-14 22:13:20.5 UTC.
constexpr qulonglong kLoginMicros = 1'700'000'000'500'000ull;

class Logind final : public QDBusVirtualObject {
public:
    Logind(QDBusConnection bus, QString mode, QString unlockMode)
        : bus_(std::move(bus))
        , mode_(std::move(mode))
        , unlockMode_(std::move(unlockMode))
    {
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& m, const QDBusConnection&) override
    {
        const QString member = m.member();
        const QString path = m.path();
        std::printf("%s %s\n", qPrintable(member),
            m.arguments().isEmpty() ? "" : qPrintable(m.arguments().constFirst().toString()));
        if (member == QLatin1String("GetSessionByPID")) {
            return reply(m, { QVariant::fromValue(QDBusObjectPath(kSessionPath)) });
        }
        if (member == QLatin1String("GetUser")) {
            return reply(m,
                { QVariant::fromValue(
                    QDBusObjectPath(QStringLiteral("/org/freedesktop/login1/user/_%1").arg(getuid()))) });
        }
        if (member == QLatin1String("LockSession")
            || (member == QLatin1String("Lock") && path == kSessionPath)) {
            if (mode_ == QLatin1String("refuse")) {
                bus_.send(m.createErrorReply(QStringLiteral("org.freedesktop.login1.NoSuchSession"),
                    QStringLiteral("refused by the test")));
                return true;
            }
            reply(m, {});
            if (mode_ == QLatin1String("confirm"))
                setLocked(true);
            return true;
        }
        if (member == QLatin1String("UnlockSession")
            || (member == QLatin1String("Unlock") && path == kSessionPath)) {
            if (unlockMode_ == QLatin1String("refuse")) {
                bus_.send(m.createErrorReply(QStringLiteral("org.freedesktop.login1.NoSuchSession"),
                    QStringLiteral("refused by the test")));
                return true;
            }
            reply(m, {});
            if (unlockMode_ == QLatin1String("confirm"))
                setLocked(false);
            return true;
        }
        if (member == QLatin1String("Suspend") || member == QLatin1String("WakeUp")) {
            reply(m, {});
            auto sleep = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
            sleep << (member == QLatin1String("Suspend"));
            bus_.send(sleep);
            return true;
        }
        if (member == QLatin1String("SetUnlockMode") && !m.arguments().isEmpty()) {
            unlockMode_ = m.arguments().constFirst().toString();
            return reply(m, {});
        }
        if (member == QLatin1String("SetLockMode") && !m.arguments().isEmpty()) {
            mode_ = m.arguments().constFirst().toString();
            return reply(m, {});
        }
        if (member == QLatin1String("SetLockedHint")) {
            reply(m, {});
            setLocked(!m.arguments().isEmpty() && m.arguments().constFirst().toBool());
            return true;
        }
        if (member == QLatin1String("Get") && m.arguments().size() == 2) {
            const QString name = m.arguments().at(1).toString();
            QVariant value;
            if (name == QLatin1String("LockedHint"))
                value = locked_;
            else if (name == QLatin1String("Active")) // the session is the console's
                value = true;
            else if (name == QLatin1String("Timestamp")) // when the session began, µs since 1970
                value = QVariant::fromValue<qulonglong>(kLoginMicros);
            else if (name == QLatin1String("Id"))
                value = QStringLiteral("c1");
            else if (name == QLatin1String("Display")) {
                QDBusArgument arg;
                arg.beginStructure();
                arg << QStringLiteral("c1") << QDBusObjectPath(kSessionPath);
                arg.endStructure();
                value = QVariant::fromValue(arg);
            } else {
                bus_.send(
                    m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"), name));
                return true;
            }
            return reply(m, { QVariant::fromValue(QDBusVariant(value)) });
        }
        bus_.send(m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), member));
        return true;
    }

private:
    void setLocked(bool locked)
    {
        if (locked == locked_)
            return;
        locked_ = locked;
        bus_.send(QDBusMessage::createSignal(kSessionPath, QStringLiteral("org.freedesktop.login1.Session"),
            locked ? QStringLiteral("Lock") : QStringLiteral("Unlock")));
        auto changed = QDBusMessage::createSignal(kSessionPath,
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
        changed << QStringLiteral("org.freedesktop.login1.Session")
                << QVariantMap { { QStringLiteral("LockedHint"), locked } } << QStringList {};
        bus_.send(changed);
    }

    bool reply(const QDBusMessage& m, const QList<QVariant>& args)
    {
        auto r = m.createReply();
        r.setArguments(args);
        bus_.send(r);
        return true;
    }

    QDBusConnection bus_;
    QString mode_;
    QString unlockMode_;
    bool locked_ = false;
};

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    QString address;
    QString mode = QStringLiteral("confirm");
    QString unlockMode;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--bus"))
            address = args[++i];
        else if (args[i] == QLatin1String("--mode"))
            mode = args[++i];
        else if (args[i] == QLatin1String("--unlock-mode"))
            unlockMode = args[++i];
    }
    if (unlockMode.isEmpty())
        unlockMode = mode;
    if (address.isEmpty()) {
        std::fprintf(
            stderr, "kovra-fake-logind: --bus <address> is required (it never serves the system bus)\n");
        return 2;
    }
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("fake-logind"));
    if (!bus.isConnected()) {
        std::fprintf(stderr, "kovra-fake-logind: cannot connect to %s\n", qPrintable(address));
        return 1;
    }
    Logind logind(bus, mode, unlockMode);
    if (!bus.registerVirtualObject(
            QStringLiteral("/org/freedesktop/login1"), &logind, QDBusConnection::SubPath)
        || !bus.registerService(QStringLiteral("org.freedesktop.login1"))) {
        std::fprintf(stderr, "kovra-fake-logind: cannot own org.freedesktop.login1\n");
        return 1;
    }
    std::printf("ready\n");
    return app.exec();
}
