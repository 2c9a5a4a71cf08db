// kovra-fake-networkmanager: the part of NetworkManager the private tunnel uses, on a private bus,
// for tests only.
//   kovra-fake-networkmanager --bus <address> [--version 1.42.4] [--deny-saves N]
//       [--refuse-activate] [--address-file <file>]
// Saved connections live in memory (GetSettings leaves the secrets out, as NetworkManager does).
// --deny-saves: the first N AddConnection/Update calls are refused by policy (PermissionDenied);
// --refuse-activate: ActivateConnection fails; --address-file: an activation writes the
// connection's IPv4 address there (one line), a deactivation empties it, so a test can read it as
// the tunnel interface's address. Every call is printed as one line on standard output
// ("AddConnection /org/freedesktop/NetworkManager/Settings/1"), a saved connection's settings as a
// "saved" line of JSON with the private key shown only by its length; "ready" once the name is owned.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <map>

namespace {

using NmSettings = QMap<QString, QVariantMap>;
using StringMap = QMap<QString, QString>;

const QString kRoot = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kSettings = kRoot + QStringLiteral("/Settings");
const QString kActive = kRoot + QStringLiteral("/ActiveConnection/");
const QString kNm = QStringLiteral("org.freedesktop.NetworkManager");

void say(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Values as they arrive inside variants, made plain again so they can be stored and sent back.
QVariant plain(const QVariant& value)
{
    if (!value.canConvert<QDBusArgument>())
        return value;
    const auto arg = value.value<QDBusArgument>();
    const QString signature = arg.currentSignature();
    if (signature == QStringLiteral("a{sv}")) {
        QVariantMap map = qdbus_cast<QVariantMap>(arg);
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = plain(it.value());
        return map;
    }
    if (signature == QStringLiteral("aa{sv}")) {
        QList<QVariantMap> list = qdbus_cast<QList<QVariantMap>>(arg);
        for (QVariantMap& map : list)
            for (auto it = map.begin(); it != map.end(); ++it)
                it.value() = plain(it.value());
        return QVariant::fromValue(list);
    }
    if (signature == QStringLiteral("a{ss}"))
        return QVariant::fromValue(qdbus_cast<StringMap>(arg));
    if (signature == QStringLiteral("as"))
        return qdbus_cast<QStringList>(arg);
    return {};
}

QJsonValue json(const QVariant& value)
{
    if (value.canConvert<QList<QVariantMap>>()
        && value.metaType() == QMetaType::fromType<QList<QVariantMap>>()) {
        QJsonArray list;
        for (const QVariantMap& map : value.value<QList<QVariantMap>>())
            list.append(json(map));
        return list;
    }
    if (value.metaType() == QMetaType::fromType<StringMap>()) {
        QJsonObject object;
        const auto map = value.value<StringMap>();
        for (auto it = map.begin(); it != map.end(); ++it)
            object[it.key()] = it.value();
        return object;
    }
    if (value.metaType() == QMetaType::fromType<QVariantMap>()) {
        QJsonObject object;
        const auto map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            object[it.key()] = json(it.value());
        return object;
    }
    return QJsonValue::fromVariant(value);
}

class NetworkManager final : public QDBusVirtualObject {
public:
    NetworkManager(
        QDBusConnection bus, QString version, int denySaves, bool refuseActivate, QString addressFile)
        : bus_(std::move(bus))
        , version_(std::move(version))
        , denySaves_(denySaves)
        , refuseActivate_(refuseActivate)
        , addressFile_(std::move(addressFile))
    {
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& m, const QDBusConnection&) override
    {
        const QString member = m.member();
        const QString path = m.path();
        if (member == QStringLiteral("Get") && m.arguments().size() == 2)
            return reply(
                m, { QVariant::fromValue(QDBusVariant(property(path, m.arguments()[1].toString()))) });
        if (path == kSettings && member == QStringLiteral("ListConnections")) {
            QList<QDBusObjectPath> paths;
            for (const auto& [p, s] : connections_)
                paths << QDBusObjectPath(p);
            say(QStringLiteral("ListConnections"));
            return reply(m, { QVariant::fromValue(paths) });
        }
        if (path == kSettings && member == QStringLiteral("AddConnection")) {
            if (refusedSave(m))
                return true;
            const QString added = kSettings + QLatin1Char('/') + QString::number(++lastConnection_);
            connections_[added] = settingsOf(m);
            say(QStringLiteral("AddConnection ") + added);
            saved(added);
            return reply(m, { QVariant::fromValue(QDBusObjectPath(added)) });
        }
        if (connections_.count(path)) {
            if (member == QStringLiteral("GetSettings")) {
                NmSettings visible = connections_[path];
                visible[QStringLiteral("wireguard")].remove(QStringLiteral("private-key"));
                say(QStringLiteral("GetSettings ") + path);
                return reply(m, { QVariant::fromValue(visible) });
            }
            if (member == QStringLiteral("Update")) {
                if (refusedSave(m))
                    return true;
                connections_[path] = settingsOf(m);
                say(QStringLiteral("Update ") + path);
                saved(path);
                return reply(m, {});
            }
        }
        if (path == kRoot && member == QStringLiteral("ActivateConnection") && !m.arguments().isEmpty()) {
            const QString which = m.arguments()[0].value<QDBusObjectPath>().path();
            say(QStringLiteral("ActivateConnection ") + which);
            if (refuseActivate_ || !connections_.count(which))
                return fail(m, QStringLiteral("org.freedesktop.NetworkManager.UnknownConnection"),
                    refuseActivate_ ? QStringLiteral("refused by the test")
                                    : QStringLiteral("no such connection"));
            const QString active = kActive + QString::number(++lastActive_);
            active_[active] = which;
            writeAddress(connections_[which]);
            return reply(m, { QVariant::fromValue(QDBusObjectPath(active)) });
        }
        if (path == kRoot && member == QStringLiteral("DeactivateConnection") && !m.arguments().isEmpty()) {
            const QString which = m.arguments()[0].value<QDBusObjectPath>().path();
            say(QStringLiteral("DeactivateConnection ") + which);
            if (!active_.erase(which))
                return fail(m, QStringLiteral("org.freedesktop.NetworkManager.ConnectionNotActive"),
                    QStringLiteral("not active"));
            writeAddress({});
            return reply(m, {});
        }
        return fail(m, QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), member);
    }

private:
    QVariant property(const QString& path, const QString& name) const
    {
        if (path == kRoot && name == QStringLiteral("Version"))
            return version_;
        if (path == kRoot && name == QStringLiteral("ActiveConnections")) {
            QList<QDBusObjectPath> paths;
            for (const auto& [p, c] : active_)
                paths << QDBusObjectPath(p);
            return QVariant::fromValue(paths);
        }
        const auto it = active_.find(path);
        if (it != active_.end() && name == QStringLiteral("Connection"))
            return QVariant::fromValue(QDBusObjectPath(it->second));
        return QString();
    }

    static NmSettings settingsOf(const QDBusMessage& m)
    {
        NmSettings settings = qdbus_cast<NmSettings>(m.arguments().value(0).value<QDBusArgument>());
        for (QVariantMap& group : settings)
            for (auto it = group.begin(); it != group.end(); ++it)
                it.value() = plain(it.value());
        return settings;
    }

    bool refusedSave(const QDBusMessage& m)
    {
        if (denySaves_ <= 0)
            return false;
        --denySaves_;
        say(m.member() + QStringLiteral(" denied"));
        return fail(m, QStringLiteral("org.freedesktop.NetworkManager.Settings.PermissionDenied"),
            QStringLiteral("Insufficient privileges"));
    }

    void saved(const QString& path)
    {
        QJsonObject shown;
        for (auto it = connections_[path].begin(); it != connections_[path].end(); ++it) {
            QVariantMap group = it.value();
            if (group.contains(QStringLiteral("private-key")))
                group[QStringLiteral("private-key")]
                    = QStringLiteral("%1 chars")
                          .arg(group.value(QStringLiteral("private-key")).toString().size());
            shown[it.key()] = json(group);
        }
        say(QStringLiteral("saved ")
            + QString::fromUtf8(QJsonDocument(shown).toJson(QJsonDocument::Compact)));
    }

    void writeAddress(const NmSettings& settings)
    {
        if (addressFile_.isEmpty())
            return;
        QFile file(addressFile_);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return;
        const QVariant data = settings.value(QStringLiteral("ipv4")).value(QStringLiteral("address-data"));
        for (const QVariantMap& one : data.value<QList<QVariantMap>>())
            file.write(one.value(QStringLiteral("address")).toString().toUtf8() + '\n');
    }

    bool reply(const QDBusMessage& m, const QList<QVariant>& values)
    {
        bus_.send(m.createReply(values));
        return true;
    }

    bool fail(const QDBusMessage& m, const QString& name, const QString& text)
    {
        bus_.send(m.createErrorReply(name, text));
        return true;
    }

    QDBusConnection bus_;
    QString version_;
    int denySaves_;
    bool refuseActivate_;
    QString addressFile_;
    std::map<QString, NmSettings> connections_;
    std::map<QString, QString> active_; // active connection -> connection
    int lastConnection_ = 0;
    int lastActive_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qDBusRegisterMetaType<NmSettings>();
    qDBusRegisterMetaType<StringMap>();
    qDBusRegisterMetaType<QList<QVariantMap>>();
    const QStringList args = app.arguments();
    auto option = [&](const QString& name, const QString& fallback = {}) {
        const qsizetype i = args.indexOf(name);
        return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
    };
    const QString address = option(QStringLiteral("--bus"));
    if (address.isEmpty()) {
        std::fprintf(stderr,
            "usage: kovra-fake-networkmanager --bus <address> [--version V] [--deny-saves N] "
            "[--refuse-activate] [--address-file F]\n");
        return 2;
    }
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("fake-nm"));
    if (!bus.isConnected()) {
        std::fprintf(
            stderr, "kovra-fake-networkmanager: cannot reach the bus at %s\n", address.toUtf8().constData());
        return 1;
    }
    NetworkManager nm(bus, option(QStringLiteral("--version"), QStringLiteral("1.42.4")),
        option(QStringLiteral("--deny-saves"), QStringLiteral("0")).toInt(),
        args.contains(QStringLiteral("--refuse-activate")), option(QStringLiteral("--address-file")));
    if (!bus.registerVirtualObject(kRoot, &nm, QDBusConnection::SubPath) || !bus.registerService(kNm)) {
        std::fprintf(stderr, "kovra-fake-networkmanager: cannot own %s\n", kNm.toUtf8().constData());
        return 1;
    }
    say(QStringLiteral("ready"));
    return app.exec();
}
