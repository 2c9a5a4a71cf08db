// kovra-fake-notifications: the notification server a desktop runs (org.freedesktop.Notifications)
// on a private bus, for tests only.
//   kovra-fake-notifications --bus <address> --kind plasma|dunst|gnome|plain [--paused]
// plasma: the "inhibitions" capability with Inhibit/UnInhibit, and an inhibition dropped when its
// caller leaves the bus, as Plasma does; dunst: the org.dunstproject.cmd0 "paused" property
// (--paused: starts paused); gnome: the server name "GNOME Shell" (its banners are a setting, not
// the server's); plain: none of these. Each call and change is one line on standard output
// ("Inhibit kovra-desktop", "inhibited 1", "paused true"); "ready" once the name is owned.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <cstdio>
#include <map>

namespace {

class Server final : public QDBusVirtualObject {
public:
    Server(QDBusConnection bus, QString kind, bool paused)
        : bus_(std::move(bus))
        , kind_(std::move(kind))
        , paused_(paused)
        , watcher_(QString(), bus_, QDBusServiceWatcher::WatchForUnregistration)
    {
        QObject::connect(&watcher_, &QDBusServiceWatcher::serviceUnregistered, [this](const QString& gone) {
            for (auto it = inhibitions_.begin(); it != inhibitions_.end();) {
                if (it->second == gone) {
                    std::printf("UnInhibit %u (caller gone)\n", it->first);
                    it = inhibitions_.erase(it);
                } else {
                    ++it;
                }
            }
            watcher_.removeWatchedService(gone);
            std::printf("inhibited %d\n", int(inhibitions_.size()));
        });
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& m, const QDBusConnection&) override
    {
        const QString member = m.member();
        const bool plasma = kind_ == QLatin1String("plasma");
        const bool dunst = kind_ == QLatin1String("dunst");
        if (member == QLatin1String("GetCapabilities")) {
            QStringList caps { QStringLiteral("body"), QStringLiteral("actions") };
            if (plasma)
                caps << QStringLiteral("inhibitions");
            return reply(m, { caps });
        }
        if (member == QLatin1String("GetServerInformation")) {
            const QString name = plasma           ? QStringLiteral("Plasma")
                : dunst                           ? QStringLiteral("dunst")
                : kind_ == QLatin1String("gnome") ? QStringLiteral("GNOME Shell")
                                                  : QStringLiteral("Plain Notifier");
            return reply(m, { name, QStringLiteral("test"), QStringLiteral("1.0"), QStringLiteral("1.2") });
        }
        if (plasma && member == QLatin1String("Inhibit")) {
            std::printf("Inhibit %s\n", qPrintable(m.arguments().value(0).toString()));
            const uint cookie = ++lastCookie_;
            inhibitions_[cookie] = m.service();
            watcher_.addWatchedService(m.service());
            std::printf("inhibited %d\n", int(inhibitions_.size()));
            return reply(m, { cookie });
        }
        if (plasma && member == QLatin1String("UnInhibit")) {
            const uint cookie = m.arguments().value(0).toUInt();
            std::printf("UnInhibit %u\n", cookie);
            inhibitions_.erase(cookie);
            std::printf("inhibited %d\n", int(inhibitions_.size()));
            return reply(m, {});
        }
        if (dunst && m.interface() == QLatin1String("org.freedesktop.DBus.Properties")
            && m.arguments().value(0).toString() == QLatin1String("org.dunstproject.cmd0")
            && m.arguments().value(1).toString() == QLatin1String("paused")) {
            if (member == QLatin1String("Get"))
                return reply(m, { QVariant::fromValue(QDBusVariant(paused_)) });
            if (member == QLatin1String("Set")) {
                paused_ = m.arguments().value(2).value<QDBusVariant>().variant().toBool();
                std::printf("paused %s\n", paused_ ? "true" : "false");
                return reply(m, {});
            }
        }
        bus_.send(m.createErrorReply(
            QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), QStringLiteral("not served here")));
        return true;
    }

private:
    bool reply(const QDBusMessage& m, const QList<QVariant>& args)
    {
        auto r = m.createReply();
        r.setArguments(args);
        bus_.send(r);
        return true;
    }

    QDBusConnection bus_;
    QString kind_;
    bool paused_;
    uint lastCookie_ = 0;
    std::map<uint, QString> inhibitions_;
    QDBusServiceWatcher watcher_;
};

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    QString address;
    QString kind = QStringLiteral("plain");
    bool paused = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--bus") && i + 1 < args.size())
            address = args[++i];
        else if (args[i] == QLatin1String("--kind") && i + 1 < args.size())
            kind = args[++i];
        else if (args[i] == QLatin1String("--paused"))
            paused = true;
    }
    if (address.isEmpty()) {
        std::fprintf(stderr,
            "kovra-fake-notifications: --bus <address> is required (it never serves the session bus)\n");
        return 2;
    }
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("fake-notifications"));
    if (!bus.isConnected()) {
        std::fprintf(stderr, "kovra-fake-notifications: cannot connect to %s\n", qPrintable(address));
        return 1;
    }
    Server server(bus, kind, paused);
    if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &server)
        || !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
        std::fprintf(stderr, "kovra-fake-notifications: cannot own org.freedesktop.Notifications\n");
        return 1;
    }
    std::printf("ready\n");
    return app.exec();
}
