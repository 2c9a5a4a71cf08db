#include "platform/linux/networkmanager_tunnel.h"

#include "platform/linux/system_bus.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <QVersionNumber>

namespace kovra::platform {

namespace {

using NmSettings = QMap<QString, QVariantMap>;
using StringMap = QMap<QString, QString>;

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kSettingsPath = QStringLiteral("/org/freedesktop/NetworkManager/Settings");
const QString kSettingsIface = QStringLiteral("org.freedesktop.NetworkManager.Settings");
const QString kConnectionIface = QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection");
const QString kActiveIface = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");
const QString kProps = QStringLiteral("org.freedesktop.DBus.Properties");

// What a tunnel configuration keeps beside NetworkManager's own settings, in the connection's
// user data (readable by anyone on the bus, so never the private key).
const QString kUserProvider = QStringLiteral("kovra.provider");
const QString kUserServer = QStringLiteral("kovra.server");
const QString kUserConfiguration = QStringLiteral("kovra.configuration");
const QString kUserDisconnectOnSleep = QStringLiteral("kovra.disconnectOnSleep");
const QString kUserEnabled = QStringLiteral("kovra.enabled");

// WireGuard connections came with NetworkManager 1.16.
const QVersionNumber kWireGuardSince(1, 16);

void registerTypes()
{
    static const bool done = [] {
        qDBusRegisterMetaType<NmSettings>();
        qDBusRegisterMetaType<StringMap>();
        qDBusRegisterMetaType<QList<QVariantMap>>();
        return true;
    }();
    (void)done;
}

// A refusal by policy is the person not having allowed the change yet: the engine waits and asks
// again, as for a configuration awaiting approval.
TunnelError errorOf(const QDBusError& error)
{
    if (error.name().endsWith(QStringLiteral(".PermissionDenied")))
        return { kVpnErrorDomain, kVpnConfigurationAwaitingApproval, error.message().toStdString() };
    return { "NetworkManager", 1, (error.name() + QStringLiteral(": ") + error.message()).toStdString() };
}

TunnelError notRunning()
{
    return { "NetworkManager", 2, "NetworkManager is not running" };
}

QStringList listOf(const QString& text)
{
    QStringList items;
    for (const QString& item : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
        items << item.trimmed();
    return items;
}

// The connection's settings for `manager`; `uuid` keeps an existing connection's identity.
NmSettings settingsOf(const TunnelManager& manager, const QString& uuid)
{
    const QVariantMap& config = manager.protocol.providerConfiguration;
    NmSettings s;
    s[QStringLiteral("connection")] = QVariantMap {
        { QStringLiteral("id"), QString::fromStdString(manager.localizedDescription) },
        { QStringLiteral("uuid"), uuid },
        { QStringLiteral("type"), QStringLiteral("wireguard") },
        { QStringLiteral("interface-name"), QString::fromLatin1(NetworkManagerTunnel::kInterface) },
        { QStringLiteral("autoconnect"), manager.onDemandEnabled },
    };
    QVariantMap peer {
        { QStringLiteral("public-key"), config.value(QStringLiteral("hubPublicKey")).toString() },
        { QStringLiteral("endpoint"), config.value(QStringLiteral("endpoint")).toString() },
        { QStringLiteral("allowed-ips"), listOf(config.value(QStringLiteral("allowedIPs")).toString()) },
    };
    if (config.contains(QStringLiteral("keepalive")))
        peer[QStringLiteral("persistent-keepalive")] = config.value(QStringLiteral("keepalive")).toUInt();
    s[QStringLiteral("wireguard")] = QVariantMap {
        { QStringLiteral("private-key"), config.value(QStringLiteral("privateKey")).toString() },
        { QStringLiteral("peers"), QVariant::fromValue(QList<QVariantMap> { peer }) },
    };
    const QStringList address = config.value(QStringLiteral("address")).toString().split(QLatin1Char('/'));
    QVariantMap ipv4 { { QStringLiteral("method"), QStringLiteral("disabled") } };
    if (!address.value(0).isEmpty()) {
        const QVariantMap one { { QStringLiteral("address"), address.value(0) },
            { QStringLiteral("prefix"), address.size() > 1 ? address.value(1).toUInt() : 32u } };
        ipv4 = { { QStringLiteral("method"), QStringLiteral("manual") },
            { QStringLiteral("address-data"), QVariant::fromValue(QList<QVariantMap> { one }) } };
    }
    s[QStringLiteral("ipv4")] = ipv4;
    s[QStringLiteral("ipv6")] = QVariantMap { { QStringLiteral("method"), QStringLiteral("disabled") } };
    QVariantMap kept = config;
    kept.remove(QStringLiteral("privateKey"));
    const StringMap user {
        { kUserProvider, QString::fromStdString(manager.protocol.providerBundleIdentifier) },
        { kUserServer, QString::fromStdString(manager.protocol.serverAddress) },
        { kUserConfiguration,
            QString::fromUtf8(
                QJsonDocument(QJsonObject::fromVariantMap(kept)).toJson(QJsonDocument::Compact)) },
        { kUserDisconnectOnSleep,
            manager.protocol.disconnectOnSleep ? QStringLiteral("1") : QStringLiteral("0") },
        { kUserEnabled, manager.enabled ? QStringLiteral("1") : QStringLiteral("0") },
    };
    s[QStringLiteral("user")] = QVariantMap { { QStringLiteral("data"), QVariant::fromValue(user) } };
    return s;
}

template <typename T> T demarshal(const QVariant& value)
{
    if (value.canConvert<QDBusArgument>())
        return qdbus_cast<T>(value.value<QDBusArgument>());
    return value.value<T>();
}

QVariant property(QDBusConnection& bus, const QString& path, const QString& iface, const QString& name,
    int timeoutMs, QDBusError* error = nullptr)
{
    auto call = QDBusMessage::createMethodCall(kService, path, kProps, QStringLiteral("Get"));
    call << iface << name;
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        if (error)
            *error = QDBusError(reply);
        return {};
    }
    return reply.arguments().first().value<QDBusVariant>().variant();
}

} // namespace

QDBusConnection networkManagerBus()
{
    return systemBusUnless("KOVRA_NM_BUS", QStringLiteral("kovra-nm"));
}

NetworkManagerTunnel::NetworkManagerTunnel(QDBusConnection bus, int timeoutMs)
    : bus_(std::move(bus))
    , timeoutMs_(timeoutMs)
{
    registerTypes();
}

bool NetworkManagerTunnel::running(QDBusConnection bus)
{
    return bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(kService).value();
}

int NetworkManagerTunnel::idFor(const QString& path)
{
    std::lock_guard lock(mutex_);
    for (const auto& [id, known] : paths_)
        if (known == path)
            return id;
    paths_[nextId_] = path;
    return nextId_++;
}

QString NetworkManagerTunnel::pathFor(int id) const
{
    std::lock_guard lock(mutex_);
    const auto it = paths_.find(id);
    return it == paths_.end() ? QString() : it->second;
}

std::optional<TunnelManager> NetworkManagerTunnel::read(
    const QString& path, std::optional<TunnelError>& error)
{
    auto call
        = QDBusMessage::createMethodCall(kService, path, kConnectionIface, QStringLiteral("GetSettings"));
    const QDBusMessage reply = bus_.call(call, QDBus::Block, timeoutMs_);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        error = errorOf(QDBusError(reply));
        return std::nullopt;
    }
    const auto settings = demarshal<NmSettings>(reply.arguments().first());
    const QVariantMap connection = settings.value(QStringLiteral("connection"));
    const StringMap user
        = demarshal<StringMap>(settings.value(QStringLiteral("user")).value(QStringLiteral("data")));
    // Only the app's own tunnel: a wireguard connection it wrote (the person's other tunnels stay theirs).
    if (connection.value(QStringLiteral("type")).toString() != QStringLiteral("wireguard")
        || !user.contains(kUserProvider))
        return std::nullopt;
    TunnelManager m;
    m.id = idFor(path);
    m.localizedDescription = connection.value(QStringLiteral("id")).toString().toStdString();
    m.onDemandEnabled = connection.value(QStringLiteral("autoconnect")).toBool();
    m.enabled = user.value(kUserEnabled) == QStringLiteral("1");
    m.protocol.providerBundleIdentifier = user.value(kUserProvider).toStdString();
    m.protocol.serverAddress = user.value(kUserServer).toStdString();
    m.protocol.disconnectOnSleep = user.value(kUserDisconnectOnSleep) == QStringLiteral("1");
    m.protocol.providerConfiguration
        = QJsonDocument::fromJson(user.value(kUserConfiguration).toUtf8()).object().toVariantMap();
    return m;
}

void NetworkManagerTunnel::loadAll(
    std::function<void(std::vector<TunnelManager>, std::optional<TunnelError>)> done)
{
    if (!running(bus_))
        return done({}, notRunning());
    auto call = QDBusMessage::createMethodCall(
        kService, kSettingsPath, kSettingsIface, QStringLiteral("ListConnections"));
    const QDBusReply<QList<QDBusObjectPath>> reply = bus_.call(call, QDBus::Block, timeoutMs_);
    if (!reply.isValid())
        return done({}, errorOf(reply.error()));
    std::vector<TunnelManager> managers;
    for (const QDBusObjectPath& path : reply.value()) {
        std::optional<TunnelError> ignored; // a connection that vanished meanwhile is not ours to report
        if (auto m = read(path.path(), ignored))
            managers.push_back(std::move(*m));
    }
    done(std::move(managers), std::nullopt);
}

void NetworkManagerTunnel::save(
    const TunnelManager& manager, std::function<void(TunnelManager, std::optional<TunnelError>)> done)
{
    if (!running(bus_))
        return done(manager, notRunning());
    const QString path = manager.id ? pathFor(manager.id) : QString();
    if (manager.id && path.isEmpty())
        return done(manager, TunnelError { "NetworkManager", 3, "no such tunnel configuration" });
    QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!path.isEmpty()) {
        auto get
            = QDBusMessage::createMethodCall(kService, path, kConnectionIface, QStringLiteral("GetSettings"));
        const QDBusMessage got = bus_.call(get, QDBus::Block, timeoutMs_);
        if (got.type() == QDBusMessage::ReplyMessage && !got.arguments().isEmpty()) {
            const auto old = demarshal<NmSettings>(got.arguments().first());
            const QString kept
                = old.value(QStringLiteral("connection")).value(QStringLiteral("uuid")).toString();
            if (!kept.isEmpty())
                uuid = kept;
        }
    }
    const NmSettings settings = settingsOf(manager, uuid);
    QDBusMessage call = path.isEmpty()
        ? QDBusMessage::createMethodCall(
            kService, kSettingsPath, kSettingsIface, QStringLiteral("AddConnection"))
        : QDBusMessage::createMethodCall(kService, path, kConnectionIface, QStringLiteral("Update"));
    call << QVariant::fromValue(settings);
    const QDBusMessage reply = bus_.call(call, QDBus::Block, timeoutMs_);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return done(manager, errorOf(QDBusError(reply)));
    TunnelManager stored = manager;
    if (path.isEmpty()) {
        if (reply.arguments().isEmpty())
            return done(manager, TunnelError { "NetworkManager", 1, "AddConnection gave no connection" });
        stored.id = idFor(reply.arguments().first().value<QDBusObjectPath>().path());
    }
    done(stored, std::nullopt);
}

void NetworkManagerTunnel::reload(
    const TunnelManager& manager, std::function<void(TunnelManager, std::optional<TunnelError>)> done)
{
    const QString path = pathFor(manager.id);
    if (path.isEmpty())
        return done(manager, TunnelError { "NetworkManager", 3, "no such tunnel configuration" });
    std::optional<TunnelError> error;
    auto m = read(path, error);
    if (!m)
        return done(manager,
            error ? *error : TunnelError { "NetworkManager", 3, "the tunnel configuration is gone" });
    done(*m, std::nullopt);
}

std::optional<TunnelError> NetworkManagerTunnel::startTunnel(const TunnelManager& manager)
{
    const QString path = pathFor(manager.id);
    if (path.isEmpty())
        return TunnelError { "NetworkManager", 3, "no such tunnel configuration" };
    auto call
        = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("ActivateConnection"));
    call << QVariant::fromValue(QDBusObjectPath(path))
         << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/")))
         << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/")));
    const QDBusMessage reply = bus_.call(call, QDBus::Block, timeoutMs_);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return errorOf(QDBusError(reply));
    return std::nullopt;
}

void NetworkManagerTunnel::stopTunnel(const TunnelManager& manager)
{
    const QString path = pathFor(manager.id);
    if (path.isEmpty())
        return;
    const auto active = demarshal<QList<QDBusObjectPath>>(
        property(bus_, kPath, kService, QStringLiteral("ActiveConnections"), timeoutMs_));
    for (const QDBusObjectPath& one : active) {
        const auto of = property(bus_, one.path(), kActiveIface, QStringLiteral("Connection"), timeoutMs_)
                            .value<QDBusObjectPath>();
        if (of.path() != path)
            continue;
        auto call = QDBusMessage::createMethodCall(
            kService, kPath, kService, QStringLiteral("DeactivateConnection"));
        call << QVariant::fromValue(one);
        bus_.call(call, QDBus::Block, timeoutMs_);
    }
}

void NetworkManagerTunnel::submitActivation(const std::string&, SystemExtensionAnswers answers)
{
    if (!running(bus_)) {
        if (answers.failed)
            answers.failed(notRunning());
        return;
    }
    QDBusError error;
    const QString version
        = property(bus_, kPath, kService, QStringLiteral("Version"), timeoutMs_, &error).toString();
    if (version.isEmpty() || QVersionNumber::fromString(version) < kWireGuardSince) {
        if (answers.failed)
            answers.failed({ "NetworkManager", 4,
                version.isEmpty()
                    ? "NetworkManager did not tell its version: " + error.message().toStdString()
                    : "NetworkManager " + version.toStdString()
                        + " cannot carry WireGuard connections (1.16 or later can)" });
        return;
    }
    if (answers.finished)
        answers.finished(0);
}

SystemTunnelParts systemTunnelParts()
{
    QDBusConnection bus = networkManagerBus();
    if (!NetworkManagerTunnel::running(bus))
        return {};
    auto nm = std::make_shared<NetworkManagerTunnel>(bus);
    return { nm, nm };
}

} // namespace kovra::platform
