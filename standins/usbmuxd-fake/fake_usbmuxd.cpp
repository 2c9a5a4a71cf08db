#include "fake_usbmuxd.h"

#include "platform/property_list.h"
#include "platform/usbmux.h"

#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kovra::standins {

namespace Usbmux = platform::Usbmux;

FakeUsbmuxd::FakeUsbmuxd(std::string socketPath)
    : path_(std::move(socketPath))
{
}

FakeUsbmuxd::~FakeUsbmuxd()
{
    stop();
}

bool FakeUsbmuxd::start()
{
    sockaddr_un address {};
    if (path_.size() >= sizeof(address.sun_path))
        return false;
    ::unlink(path_.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(fd, 16) != 0) {
        ::close(fd);
        return false;
    }
    std::lock_guard guard(lock_);
    listenFd_ = fd;
    acceptor_ = std::thread([this, fd] { acceptLoop(fd); });
    return true;
}

void FakeUsbmuxd::stop()
{
    std::thread acceptor;
    std::vector<std::thread> workers;
    {
        std::lock_guard guard(lock_);
        if (listenFd_ >= 0)
            ::shutdown(listenFd_, SHUT_RDWR);
        for (int fd : connections_)
            ::shutdown(fd, SHUT_RDWR);
        acceptor = std::move(acceptor_);
    }
    if (acceptor.joinable())
        acceptor.join();
    {
        std::lock_guard guard(lock_);
        for (int fd : connections_) // accepted while the first round ran
            ::shutdown(fd, SHUT_RDWR);
        workers = std::move(workers_);
        workers_.clear();
    }
    for (std::thread& t : workers)
        t.join();
    std::lock_guard guard(lock_);
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(path_.c_str());
    }
    subscribers_.clear();
}

void FakeUsbmuxd::acceptLoop(int listenFd)
{
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        std::lock_guard guard(lock_);
        connections_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

QByteArray FakeUsbmuxd::message(const QVariantMap& body, std::uint32_t tag, bool binary)
{
    const auto bytes = binary ? platform::propertyListBinary(body) : platform::propertyListXml(body);
    QByteArray out(16, '\0');
    const std::uint32_t fields[4] = { static_cast<std::uint32_t>(bytes->size() + 16), 1, 8, tag };
    for (int f = 0; f < 4; ++f)
        for (int i = 0; i < 4; ++i)
            out[f * 4 + i] = static_cast<char>((fields[f] >> (8 * i)) & 0xFF);
    return out + *bytes;
}

QVariantMap FakeUsbmuxd::properties(const FakeUsbDevice& device) const
{
    QVariantMap p { { QStringLiteral("DeviceID"), QVariant(qlonglong(device.id)) },
        { QStringLiteral("SerialNumber"), QString::fromStdString(device.serial) } };
    if (!device.connectionType.empty())
        p.insert(QStringLiteral("ConnectionType"), QString::fromStdString(device.connectionType));
    return p;
}

bool FakeUsbmuxd::reply(int fd, const QVariantMap& body, std::uint32_t tag)
{
    QByteArray bytes;
    {
        std::lock_guard guard(lock_);
        if (!rawReplies_.empty()) {
            bytes = rawReplies_.front();
            rawReplies_.erase(rawReplies_.begin());
        }
    }
    if (bytes.isNull())
        bytes = message(body, tag);
    return Usbmux::writeAll(fd, bytes);
}

void FakeUsbmuxd::serve(int fd)
{
    bool keep = false; // a subscriber or a lockdown pipe outlives its request
    const auto header = Usbmux::readExactly(fd, 16);
    const auto length = header ? Usbmux::unframe(*header) : std::nullopt;
    const auto body = length ? Usbmux::readExactly(fd, *length) : std::nullopt;
    const auto request = body ? platform::decodePropertyList(*body) : std::nullopt;
    if (request) {
        const std::uint32_t tag = Usbmux::readU32(*header, 12, false);
        const QString type = request->value(QStringLiteral("MessageType")).toString();
        {
            std::lock_guard guard(lock_);
            requests_.push_back(*request);
        }
        if (type == QLatin1String("ListDevices")) {
            QVariantList list;
            {
                std::lock_guard guard(lock_);
                for (const auto& [id, device] : devices_)
                    list.push_back(
                        QVariantMap { { QStringLiteral("MessageType"), QStringLiteral("Attached") },
                            { QStringLiteral("DeviceID"), QVariant(qlonglong(id)) },
                            { QStringLiteral("Properties"), properties(device) } });
                list += extraEntries_;
            }
            reply(fd, { { QStringLiteral("DeviceList"), list } }, tag);
        } else if (type == QLatin1String("ReadPairRecord")) {
            const std::string udid = request->value(QStringLiteral("PairRecordID")).toString().toStdString();
            bool paired = false;
            {
                std::lock_guard guard(lock_);
                for (const auto& [id, device] : devices_)
                    paired = paired || (device.serial == udid && device.paired);
            }
            if (paired)
                reply(fd, { { QStringLiteral("PairRecordData"), QByteArray("fake pair record") } }, tag);
            else
                reply(fd,
                    { { QStringLiteral("MessageType"), QStringLiteral("Result") },
                        { QStringLiteral("Number"), QVariant(qlonglong(2)) } },
                    tag);
        } else if (type == QLatin1String("Listen")) {
            std::int64_t number = 0;
            {
                std::lock_guard guard(lock_);
                number = listenNumber_;
            }
            reply(fd,
                { { QStringLiteral("MessageType"), QStringLiteral("Result") },
                    { QStringLiteral("Number"), QVariant(qlonglong(number)) } },
                tag);
            if (number == 0) {
                std::lock_guard guard(lock_);
                subscribers_.push_back(fd);
                keep = true;
            }
        } else if (type == QLatin1String("Connect")) {
            const std::int64_t id = request->value(QStringLiteral("DeviceID")).toLongLong();
            const std::int64_t port = request->value(QStringLiteral("PortNumber")).toLongLong();
            std::optional<FakeUsbDevice> device;
            {
                std::lock_guard guard(lock_);
                if (auto it = devices_.find(id); it != devices_.end())
                    device = it->second;
            }
            const bool ok = device && port == Usbmux::wirePort(Usbmux::lockdownPort);
            reply(fd,
                { { QStringLiteral("MessageType"), QStringLiteral("Result") },
                    { QStringLiteral("Number"), QVariant(qlonglong(ok ? 0 : 3)) } },
                tag);
            if (ok)
                serveLockdown(fd, *device);
        }
    }
    if (keep) {
        // Wait for the subscriber to hang up (or stop() to shut the socket down).
        char sink[64];
        while (::recv(fd, sink, sizeof(sink), 0) > 0) { }
    }
    std::lock_guard guard(lock_);
    subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), fd), subscribers_.end());
    connections_.erase(std::remove(connections_.begin(), connections_.end(), fd), connections_.end());
    ::close(fd);
}

void FakeUsbmuxd::serveLockdown(int fd, const FakeUsbDevice& device)
{
    const auto prefix = Usbmux::readExactly(fd, 4);
    if (!prefix)
        return;
    const std::uint32_t length = Usbmux::readU32(*prefix, 0, true);
    if (length == 0 || length > Usbmux::maxLockdownLength || !Usbmux::readExactly(fd, length))
        return;
    if (device.lockdownSilent) {
        char sink[64];
        while (::recv(fd, sink, sizeof(sink), 0) > 0) { }
        return;
    }
    std::optional<QByteArray> raw;
    {
        std::lock_guard guard(lock_);
        raw = lockdownRaw_;
    }
    if (raw) {
        Usbmux::writeAll(fd, *raw);
        return;
    }
    const auto bytes = platform::propertyListXml({ { QStringLiteral("Request"), QStringLiteral("GetValue") },
        { QStringLiteral("Value"), device.lockdownValues } });
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((bytes->size() >> (8 * (3 - i))) & 0xFF);
    Usbmux::writeAll(fd, out + *bytes);
}

void FakeUsbmuxd::attach(FakeUsbDevice device, bool announce)
{
    const QVariantMap event { { QStringLiteral("MessageType"), QStringLiteral("Attached") },
        { QStringLiteral("DeviceID"), QVariant(qlonglong(device.id)) },
        { QStringLiteral("Properties"), properties(device) } };
    {
        std::lock_guard guard(lock_);
        devices_[device.id] = std::move(device);
    }
    if (announce)
        sendEvent(event);
}

void FakeUsbmuxd::detach(std::int64_t id)
{
    {
        std::lock_guard guard(lock_);
        devices_.erase(id);
    }
    sendEvent({ { QStringLiteral("MessageType"), QStringLiteral("Detached") },
        { QStringLiteral("DeviceID"), QVariant(qlonglong(id)) } });
}

void FakeUsbmuxd::pair(std::int64_t id)
{
    {
        std::lock_guard guard(lock_);
        if (auto it = devices_.find(id); it != devices_.end())
            it->second.paired = true;
    }
    sendEvent({ { QStringLiteral("MessageType"), QStringLiteral("Paired") },
        { QStringLiteral("DeviceID"), QVariant(qlonglong(id)) } });
}

void FakeUsbmuxd::setExtraListEntries(QVariantList entries)
{
    std::lock_guard guard(lock_);
    extraEntries_ = std::move(entries);
}

void FakeUsbmuxd::queueRawReply(QByteArray bytes)
{
    std::lock_guard guard(lock_);
    rawReplies_.push_back(std::move(bytes));
}

void FakeUsbmuxd::setLockdownRaw(std::optional<QByteArray> bytes)
{
    std::lock_guard guard(lock_);
    lockdownRaw_ = std::move(bytes);
}

void FakeUsbmuxd::setListenNumber(std::int64_t number)
{
    std::lock_guard guard(lock_);
    listenNumber_ = number;
}

void FakeUsbmuxd::sendRawEvent(const QByteArray& bytes)
{
    std::lock_guard guard(lock_);
    for (int fd : subscribers_)
        Usbmux::writeAll(fd, bytes);
}

void FakeUsbmuxd::sendEvent(const QVariantMap& event)
{
    sendRawEvent(message(event, 0));
}

int FakeUsbmuxd::subscribers() const
{
    std::lock_guard guard(lock_);
    return static_cast<int>(subscribers_.size());
}

std::vector<QVariantMap> FakeUsbmuxd::requests() const
{
    std::lock_guard guard(lock_);
    return requests_;
}

} // namespace kovra::standins
