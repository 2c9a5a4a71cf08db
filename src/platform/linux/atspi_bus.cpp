#include "platform/linux/atspi_bus.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <atomic>
#include <deque>

namespace kovra::platform::atspi {

namespace {
std::atomic<int> connectionSerial { 0 };
} // namespace

uint64_t stateBits(const std::vector<uint32_t>& words)
{
    uint64_t bits = 0;
    for (size_t i = 0; i < words.size() && i < 2; ++i)
        bits |= static_cast<uint64_t>(words[i]) << (32 * i);
    return bits;
}

bool failed(const QDBusMessage& reply)
{
    return reply.type() != QDBusMessage::ReplyMessage;
}

bool timedOut(const QDBusMessage& reply)
{
    return reply.type() == QDBusMessage::ErrorMessage
        && (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply")
            || reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout"));
}

bool gone(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ErrorMessage)
        return false;
    const QString name = reply.errorName();
    return name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
        || name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject")
        || name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")
        || name == QLatin1String("org.freedesktop.DBus.Error.Disconnected");
}

std::optional<QVariant> firstArg(const QDBusMessage& reply)
{
    if (failed(reply) || reply.arguments().isEmpty())
        return std::nullopt;
    return reply.arguments().first();
}

std::optional<QVariant> propertyValue(const QDBusMessage& reply)
{
    const auto value = firstArg(reply);
    if (!value)
        return std::nullopt;
    return value->value<QDBusVariant>().variant();
}

std::vector<uint32_t> readUintArray(const QVariant& value)
{
    std::vector<uint32_t> words;
    const auto arg = value.value<QDBusArgument>();
    arg.beginArray();
    for (int guard = 0; !arg.atEnd() && guard < 8; ++guard) {
        uint word = 0;
        arg >> word;
        words.push_back(word);
    }
    arg.endArray();
    return words;
}

std::vector<std::pair<QString, QString>> readObjectRefs(const QVariant& value, int limit)
{
    std::vector<std::pair<QString, QString>> refs;
    const auto arg = value.value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd() && static_cast<int>(refs.size()) < limit) {
        QString bus;
        QDBusObjectPath path;
        arg.beginStructure();
        arg >> bus >> path;
        arg.endStructure();
        refs.emplace_back(bus, path.path());
    }
    arg.endArray();
    return refs;
}

std::optional<std::pair<QString, QString>> readObjectRef(const QVariant& value)
{
    if (value.userType() != qMetaTypeId<QDBusArgument>())
        return std::nullopt;
    const auto arg = value.value<QDBusArgument>();
    QString bus;
    QDBusObjectPath path;
    arg.beginStructure();
    arg >> bus >> path;
    arg.endStructure();
    if (bus.isEmpty() || path.path().isEmpty())
        return std::nullopt;
    return std::pair { bus, path.path() };
}

FocusWalk walkToFocus(
    const Bus& bus, const QString& app, int nodeLimit, std::chrono::milliseconds timeLimit, int callTimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    std::deque<QString> paths { rootPath };
    for (int visited = 0; !paths.empty() && visited < nodeLimit; ++visited) {
        if (std::chrono::steady_clock::now() > deadline)
            return { std::nullopt, true };
        const QString path = paths.front();
        paths.pop_front();
        const auto state
            = bus.call(app, path, accessibleIface, QStringLiteral("GetState"), {}, callTimeoutMs);
        if (timedOut(state))
            return { std::nullopt, true };
        if (const auto value = firstArg(state);
            value && hasState(stateBits(readUintArray(*value)), stateFocused))
            return { std::pair { app, path }, false };
        const auto children
            = bus.call(app, path, accessibleIface, QStringLiteral("GetChildren"), {}, callTimeoutMs);
        if (const auto value = firstArg(children)) {
            for (const auto& [childBus, childPath] : readObjectRefs(*value, nodeLimit))
                if (childBus == app)
                    paths.push_back(childPath);
        }
    }
    return {};
}

Bus::Bus(const std::string& sessionBusAddress)
{
    const int serial = ++connectionSerial;
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!sessionBusAddress.empty()) {
        sessionName_ = QStringLiteral("kovra-session-%1").arg(serial);
        session = QDBusConnection::connectToBus(QString::fromStdString(sessionBusAddress), sessionName_);
    }
    QString address = qEnvironmentVariable("AT_SPI_BUS_ADDRESS");
    if (address.isEmpty()) {
        if (!session.isConnected()) {
            reason_ = "no session bus to find the accessibility bus through";
            return;
        }
        auto ask = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"),
            QStringLiteral("/org/a11y/bus"), QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
        const auto reply = session.call(ask, QDBus::Block, 5000);
        if (failed(reply) || reply.arguments().isEmpty()) {
            reason_ = "no accessibility bus on this desktop (" + reply.errorMessage().toStdString() + ")";
            return;
        }
        address = reply.arguments().first().toString();
    }
    busName_ = QStringLiteral("kovra-a11y-%1").arg(serial);
    auto bus = QDBusConnection::connectToBus(address, busName_);
    if (!bus.isConnected())
        reason_ = "the accessibility bus did not answer (" + bus.lastError().message().toStdString() + ")";
}

Bus::~Bus()
{
    if (!busName_.isEmpty())
        QDBusConnection::disconnectFromBus(busName_);
    if (!sessionName_.isEmpty())
        QDBusConnection::disconnectFromBus(sessionName_);
}

QDBusConnection Bus::connection() const
{
    return busName_.isEmpty() ? QDBusConnection(QStringLiteral("kovra-a11y-none"))
                              : QDBusConnection(busName_);
}

QDBusConnection Bus::session() const
{
    return sessionName_.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(sessionName_);
}

QDBusMessage Bus::call(const QString& bus, const QString& path, const QString& interface,
    const QString& method, const QList<QVariant>& args, int timeoutMs) const
{
    if (!reason_.empty())
        return QDBusMessage::createError(
            QStringLiteral("org.freedesktop.DBus.Error.Disconnected"), QString());
    auto message = QDBusMessage::createMethodCall(bus, path, interface, method);
    message.setArguments(args);
    return QDBusConnection(busName_).call(message, QDBus::Block, timeoutMs);
}

QDBusPendingCall Bus::callAsync(const QString& bus, const QString& path, const QString& interface,
    const QString& method, const QList<QVariant>& args, int timeoutMs) const
{
    if (!reason_.empty())
        return QDBusPendingCall::fromError(
            QDBusError(QDBusError::Disconnected, QStringLiteral("no accessibility bus")));
    auto message = QDBusMessage::createMethodCall(bus, path, interface, method);
    message.setArguments(args);
    return QDBusConnection(busName_).asyncCall(message, timeoutMs);
}

int32_t Bus::processOf(const QString& bus) const
{
    const auto reply = call(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"), { bus }, 1000);
    const auto value = firstArg(reply);
    return value ? static_cast<int32_t>(value->toUInt()) : 0;
}

} // namespace kovra::platform::atspi
