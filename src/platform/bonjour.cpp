#include "platform/bonjour.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QObject>
#include <QThread>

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
        // The TXT strings go as the "aay" Avahi's signature names: a list of byte arrays, which Qt
        // D-Bus marshals only once the type is registered (an unregistered one fails the call).
        qDBusRegisterMetaType<QList<QByteArray>>();
        QList<QByteArray> records;
        for (const auto& [key, value] : txt)
            records.push_back(QByteArray::fromStdString(key + "=" + value));
        // interface and protocol -1: every interface, IPv4 and IPv6; no flags; the daemon's host name.
        QDBusMessage added = entries.call("AddService", -1, -1, 0u, QString::fromStdString(name),
            withoutDot(type), withoutDot(domain), QString(), QVariant::fromValue<quint16>(port),
            QVariant::fromValue(records));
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

// The browser's signals, matched on every path before the browser exists (the daemon may report
// items before a later subscription would be in place) and kept to our browser's path.
class AvahiBrowserReceiver : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    std::function<void(const QString& name, int iface, int protocol)> itemNew;
    std::function<void(const QString& name)> itemRemove;
    QString path;

public slots:
    void ItemNew(int iface, int protocol, const QString& name, const QString&, const QString&, uint)
    {
        if (message().path() == path && itemNew)
            itemNew(name, iface, protocol);
    }
    void ItemRemove(int, int, const QString& name, const QString&, const QString&, uint)
    {
        if (message().path() == path && itemRemove)
            itemRemove(name);
    }
};

class AvahiBrowser : public BonjourBrowser {
public:
    ~AvahiBrowser() override { stop(); }

    bool start(const std::string& type, const std::string& domain) override
    {
        stop();
        type_ = withoutDot(type);
        domain_ = withoutDot(domain);
        QDBusConnection bus = QDBusConnection::systemBus();
        receiver_ = std::make_unique<AvahiBrowserReceiver>();
        receiver_->itemNew
            = [this](const QString& name, int iface, int protocol) { resolve(name, iface, protocol); };
        receiver_->itemRemove = [this](const QString& name) {
            if (onRemoved)
                onRemoved(name.toStdString());
        };
        const char* iface = "org.freedesktop.Avahi.ServiceBrowser";
        bus.connect(kAvahi, QString(), iface, "ItemNew", receiver_.get(),
            SLOT(ItemNew(int, int, QString, QString, QString, uint)));
        bus.connect(kAvahi, QString(), iface, "ItemRemove", receiver_.get(),
            SLOT(ItemRemove(int, int, QString, QString, QString, uint)));
        QDBusInterface server(kAvahi, "/", "org.freedesktop.Avahi.Server", bus);
        server.setTimeout(kCallTimeoutMs);
        // Every interface; IPv4 only (protocol 0), which is what the LAN rules read.
        QDBusReply<QDBusObjectPath> browser = server.call("ServiceBrowserNew", -1, 0, type_, domain_, 0u);
        if (!browser.isValid()) {
            receiver_.reset();
            return false;
        }
        receiver_->path = browser.value().path();
        return true;
    }

    void stop() override
    {
        if (!receiver_)
            return;
        if (!receiver_->path.isEmpty()) {
            QDBusInterface b(kAvahi, receiver_->path, "org.freedesktop.Avahi.ServiceBrowser",
                QDBusConnection::systemBus());
            b.setTimeout(kCallTimeoutMs);
            b.call("Free");
        }
        receiver_.reset(); // drops the signal connections with the object
    }

    bool browsing() const override { return receiver_ && !receiver_->path.isEmpty(); }
    std::string backend() const override { return "avahi"; }

private:
    void resolve(const QString& name, int iface, int protocol)
    {
        QDBusInterface server(kAvahi, "/", "org.freedesktop.Avahi.Server", QDBusConnection::systemBus());
        server.setTimeout(5000);
        QDBusPendingCall call
            = server.asyncCall("ResolveService", iface, protocol, name, type_, domain_, 0, 0u);
        auto* watcher = new QDBusPendingCallWatcher(call, receiver_.get());
        QObject::connect(
            watcher, &QDBusPendingCallWatcher::finished, receiver_.get(), [this](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusMessage reply = w->reply();
                const QList<QVariant> args = reply.arguments();
                if (reply.type() != QDBusMessage::ReplyMessage || args.size() < 10)
                    return;
                BonjourService service;
                service.name = args[2].toString().toStdString();
                // The IPv4 address it resolved to, so no mDNS name service is needed to reach it.
                service.hostName = args[7].toString().toStdString();
                service.port = quint16(args[8].toUInt());
                QList<QByteArray> txt;
                args[9].value<QDBusArgument>() >> txt;
                for (const QByteArray& entry : txt) {
                    const qsizetype eq = entry.indexOf('=');
                    if (eq > 0)
                        service.txt[entry.left(eq).toStdString()] = entry.mid(eq + 1).toStdString();
                }
                if (onResolved)
                    onResolved(service);
            });
    }

    QString type_, domain_;
    std::unique_ptr<AvahiBrowserReceiver> receiver_;
};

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

bool SimBonjourBrowser::start(const std::string& t, const std::string& d)
{
    type = t;
    domain = d;
    ++startCount;
    browsing_ = true;
    for (const auto& [name, service] : known_)
        if (onResolved)
            onResolved(service);
    return true;
}

void SimBonjourBrowser::announce(const BonjourService& service)
{
    known_[service.name] = service;
    if (browsing_ && onResolved)
        onResolved(service);
}

void SimBonjourBrowser::withdraw(const std::string& name)
{
    if (known_.erase(name) && browsing_ && onRemoved)
        onRemoved(name);
}

namespace {

std::string lowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// Avahi's ResolveHostName on one interface, IPv4 only; a blocking bus call bounded by the time-out.
class AvahiHostResolver : public BonjourHostResolver {
public:
    std::vector<std::string> resolveIPv4(const std::string& host, int interfaceIndex, int timeoutMs) override
    {
        if (interfaceIndex <= 0 || timeoutMs < 1)
            return {};
        QDBusMessage call
            = QDBusMessage::createMethodCall(kAvahi, "/", "org.freedesktop.Avahi.Server", "ResolveHostName");
        constexpr int kProtoInet = 0;
        call << qint32(interfaceIndex) << qint32(kProtoInet) << QString::fromStdString(host)
             << qint32(kProtoInet) << quint32(0);
        // A bus connection of this thread's own: the caller is a probe worker without a loop.
        const QString connectionName
            = QStringLiteral("kovra-mdns-%1").arg(quintptr(QThread::currentThreadId()));
        QDBusMessage reply;
        {
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, connectionName);
            reply = bus.call(call, QDBus::Block, timeoutMs);
        }
        QDBusConnection::disconnectFromBus(connectionName);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 5)
            return {};
        const std::string address = reply.arguments().at(4).toString().toStdString();
        if (address.empty())
            return {};
        return { address };
    }
    std::string backend() const override { return "avahi"; }
};

} // namespace

std::vector<std::string> SimBonjourHostResolver::resolveIPv4(const std::string& host, int interfaceIndex, int)
{
    std::lock_guard guard(mutex_);
    ++asked_;
    auto it = answers_.find({ lowerAscii(host), interfaceIndex });
    return it == answers_.end() ? std::vector<std::string> {} : it->second;
}

void SimBonjourHostResolver::set(
    const std::string& host, int interfaceIndex, std::vector<std::string> addresses)
{
    std::lock_guard guard(mutex_);
    answers_[{ lowerAscii(host), interfaceIndex }] = std::move(addresses);
}

int SimBonjourHostResolver::asked() const
{
    std::lock_guard guard(mutex_);
    return asked_;
}

std::shared_ptr<BonjourHostResolver> createBonjourHostResolver()
{
    if (avahiRuns())
        return std::make_shared<AvahiHostResolver>();
    return std::make_shared<SimBonjourHostResolver>();
}

std::unique_ptr<BonjourBrowser> createBonjourBrowser()
{
    if (avahiRuns())
        return std::make_unique<AvahiBrowser>();
    return std::make_unique<SimBonjourBrowser>();
}

std::unique_ptr<BonjourAdvert> createBonjourAdvert()
{
    if (avahiRuns())
        return std::make_unique<AvahiAdvert>();
    return std::make_unique<SimBonjourAdvert>();
}

} // namespace kovra::platform

#include "bonjour.moc"
