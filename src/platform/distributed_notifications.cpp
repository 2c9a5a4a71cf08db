#include "platform/distributed_notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

namespace kovra::platform {

namespace {

struct SignalName {
    std::string path;
    std::string interface;
    std::string member;
};

std::optional<SignalName> splitName(const std::string& name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
        return std::nullopt;
    // D-Bus names take letters, digits and "_" only: a notice name's "-" travels as "_".
    std::string interface = name.substr(0, dot);
    std::string member = name.substr(dot + 1);
    for (std::string* part : { &interface, &member })
        for (char& c : *part)
            if (c == '-')
                c = '_';
    std::string path = "/" + interface;
    for (char& c : path)
        if (c == '.')
            c = '/';
    return SignalName { path, interface, member };
}

} // namespace

class DistributedNotificationListener::Receiver : public QObject {
    Q_OBJECT
public:
    Receiver(const std::string& name, PayloadHandler handler)
        : handler_(std::move(handler))
    {
        const auto parts = splitName(name);
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!parts || !bus.isConnected())
            return;
        listening_ = bus.connect(QString(), QString::fromStdString(parts->path),
            QString::fromStdString(parts->interface), QString::fromStdString(parts->member), this,
            SLOT(onSignal(QDBusMessage)));
    }

    bool listening_ = false;

public slots:
    void onSignal(const QDBusMessage& message)
    {
        std::optional<std::string> object;
        const auto arguments = message.arguments();
        if (!arguments.isEmpty() && arguments.front().typeId() == QMetaType::QString)
            object = arguments.front().toString().toStdString();
        // A first argument that is not a text is not an object: it counts as information.
        bool payload = !arguments.isEmpty() && !object;
        for (qsizetype i = 1; i < arguments.size(); ++i) {
            const QVariant& extra = arguments.at(i);
            const bool blank = extra.typeId() == QMetaType::QString
                && (extra.toString().isEmpty() || extra.toString() == QLatin1String("{}"));
            payload = payload || !blank;
        }
        if (handler_)
            handler_(object, payload);
    }

private:
    PayloadHandler handler_;
};

DistributedNotificationListener::DistributedNotificationListener(const std::string& name, Handler handler)
    : receiver_(std::make_unique<Receiver>(
        name, [handler = std::move(handler)](const std::optional<std::string>& object, bool) {
            if (handler)
                handler(object);
        }))
{
}

DistributedNotificationListener::DistributedNotificationListener(
    const std::string& name, PayloadHandler handler)
    : receiver_(std::make_unique<Receiver>(name, std::move(handler)))
{
}

DistributedNotificationListener::~DistributedNotificationListener() = default;

bool DistributedNotificationListener::listening() const
{
    return receiver_->listening_;
}

bool postDistributedNotification(const std::string& name, const std::string& userInfoJson)
{
    const auto parts = splitName(name);
    if (!parts)
        return false;
    const std::string& interface = parts->interface;
    const std::string& path = parts->path;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return false;
    }
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromStdString(path),
        QString::fromStdString(interface), QString::fromStdString(parts->member));
    signal << QString::fromStdString(userInfoJson);
    return bus.send(signal);
}

bool postDistributedNotice(const std::string& name, const std::optional<std::string>& object,
    const std::optional<std::string>& userInfoJson)
{
    const auto parts = splitName(name);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!parts || !bus.isConnected())
        return false;
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromStdString(parts->path),
        QString::fromStdString(parts->interface), QString::fromStdString(parts->member));
    if (object || userInfoJson)
        signal << QString::fromStdString(object.value_or(std::string()));
    if (userInfoJson)
        signal << QString::fromStdString(*userInfoJson);
    return bus.send(signal);
}

} // namespace kovra::platform

#include "distributed_notifications.moc"
