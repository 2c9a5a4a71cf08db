#include "platform/distributed_notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>

namespace kovra::platform {

bool postDistributedNotification(const std::string& name, const std::string& userInfoJson)
{
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
        return false;
    }
    const std::string interface = name.substr(0, dot);
    std::string path = "/" + interface;
    for (char& c : path) {
        if (c == '.') {
            c = '/';
        }
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return false;
    }
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromStdString(path),
        QString::fromStdString(interface), QString::fromStdString(name.substr(dot + 1)));
    signal << QString::fromStdString(userInfoJson);
    return bus.send(signal);
}

} // namespace kovra::platform
