#include "platform/bonjour.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>

namespace kovra::platform {
namespace {

constexpr const char* kAvahi = "org.freedesktop.Avahi";
constexpr int kCallTimeoutMs = 1000;

// Avahi names types and domains without the trailing dot.
QString withoutDot(const std::string& text)
{
    QString out = QString::fromStdString(text);
    if (out.endsWith('.'))
        out.chop(1);
    return out;
}

class AvahiAdvert : public BonjourAdvert {
public:
    ~AvahiAdvert() override { stop(); }

    bool publish(
        const std::string& name, const std::string& type, const std::string& domain, uint16_t port) override
    {
        stop();
        QDBusInterface server(kAvahi, "/", "org.freedesktop.Avahi.Server", QDBusConnection::systemBus());
        server.setTimeout(kCallTimeoutMs);
        QDBusReply<QDBusObjectPath> group = server.call("EntryGroupNew");
        if (!group.isValid())
            return false;
        group_ = group.value().path();
        QDBusInterface entries(
            kAvahi, group_, "org.freedesktop.Avahi.EntryGroup", QDBusConnection::systemBus());
        entries.setTimeout(kCallTimeoutMs);
        // interface and protocol -1: every interface, IPv4 and IPv6; no flags; the daemon's host name.
        QDBusMessage added = entries.call("AddService", -1, -1, 0u, QString::fromStdString(name),
            withoutDot(type), withoutDot(domain), QString(), QVariant::fromValue<quint16>(port),
            QVariant::fromValue(QList<QByteArray>()));
        if (added.type() == QDBusMessage::ErrorMessage
            || entries.call("Commit").type() == QDBusMessage::ErrorMessage) {
            stop();
            return false;
        }
        return true;
    }

    void stop() override
    {
        if (group_.isEmpty())
            return;
        QDBusInterface entries(
            kAvahi, group_, "org.freedesktop.Avahi.EntryGroup", QDBusConnection::systemBus());
        entries.setTimeout(kCallTimeoutMs);
        entries.call("Free");
        group_.clear();
    }

    bool published() const override { return !group_.isEmpty(); }
    std::string backend() const override { return "avahi"; }

private:
    QString group_;
};

bool avahiRuns()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    return bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(kAvahi).value();
}

} // namespace

bool SimBonjourAdvert::publish(const std::string& n, const std::string& t, const std::string& d, uint16_t p)
{
    name = n;
    type = t;
    domain = d;
    port = p;
    ++publishCount;
    published_ = true;
    return true;
}

std::unique_ptr<BonjourAdvert> createBonjourAdvert()
{
    if (avahiRuns())
        return std::make_unique<AvahiAdvert>();
    return std::make_unique<SimBonjourAdvert>();
}

} // namespace kovra::platform
