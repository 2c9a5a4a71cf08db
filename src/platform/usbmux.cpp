#include "platform/usbmux.h"

#include "platform/property_list.h"

#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace kovra::platform::Usbmux {

namespace {

std::mutex pathLock;
std::optional<std::string> pathOverride;

void putU32(char* at, std::uint32_t value, bool bigEndian)
{
    for (int i = 0; i < 4; ++i) {
        const int shift = bigEndian ? (3 - i) * 8 : i * 8;
        at[i] = static_cast<char>((value >> shift) & 0xFF);
    }
}

// One request and its reply on a fresh connection.
std::optional<QVariantMap> exchange(int fd, const QVariantMap& request, std::uint32_t tag)
{
    const auto message = frame(request, tag);
    if (!message || !writeAll(fd, *message))
        return std::nullopt;
    const auto header = readExactly(fd, 16);
    if (!header)
        return std::nullopt;
    const auto length = unframe(*header);
    if (!length)
        return std::nullopt;
    const auto body = readExactly(fd, *length);
    if (!body)
        return std::nullopt;
    return decodePropertyList(*body);
}

std::optional<std::int64_t> integer(const QVariant& value)
{
    if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int)
        return value.toLongLong();
    return std::nullopt;
}

} // namespace

std::string socketPath()
{
    {
        std::lock_guard guard(pathLock);
        if (pathOverride)
            return *pathOverride;
    }
    if (const char* env = std::getenv("USBMUXD_SOCKET_ADDRESS"); env && *env) {
        std::string value = env;
        if (value.rfind("UNIX:", 0) == 0)
            return value.substr(5);
        if (value.find(':') == std::string::npos)
            return value;
    }
    return defaultSocketPath;
}

void setSocketPath(std::optional<std::string> path)
{
    std::lock_guard guard(pathLock);
    pathOverride = std::move(path);
}

std::string clientName()
{
    const QString name = QCoreApplication::applicationName();
    return name.isEmpty() ? std::string("DeviceLink") : name.toStdString();
}

int open(double timeout)
{
    const std::string path = socketPath();
    sockaddr_un address {};
    if (path.size() >= sizeof(address.sun_path))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (timeout > 0)
        setTimeout(fd, timeout);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void setTimeout(int fd, double seconds)
{
    timeval tv {};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1'000'000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

std::optional<QByteArray> frame(QVariantMap request, std::uint32_t tag)
{
    const QString name = QString::fromStdString(clientName());
    request.insert(QStringLiteral("ClientVersionString"), name);
    request.insert(QStringLiteral("ProgName"), name);
    request.insert(QStringLiteral("kLibUSBMuxVersion"), QVariant(qlonglong(3)));
    const auto body = propertyListXml(request);
    if (!body || body->size() > static_cast<qsizetype>(maxMessageLength - 16))
        return std::nullopt;
    QByteArray message(16, '\0');
    putU32(message.data(), static_cast<std::uint32_t>(body->size() + 16), false);
    putU32(message.data() + 4, 1, false);
    putU32(message.data() + 8, 8, false);
    putU32(message.data() + 12, tag, false);
    return message + *body;
}

bool writeAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL: a daemon that went away is an error here, never a signal.
        const ssize_t n
            = ::send(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

std::optional<QByteArray> readExactly(int fd, std::size_t count)
{
    QByteArray buffer(static_cast<qsizetype>(count), '\0');
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::recv(fd, buffer.data() + done, count - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return buffer;
}

std::uint32_t readU32(const QByteArray& bytes, std::size_t at, bool bigEndian)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<std::uint8_t>(bytes[static_cast<qsizetype>(at) + i]);
        const int shift = bigEndian ? (3 - i) * 8 : i * 8;
        value |= static_cast<std::uint32_t>(byte) << shift;
    }
    return value;
}

std::optional<std::uint32_t> unframe(const QByteArray& header)
{
    if (header.size() != 16)
        return std::nullopt;
    const std::uint32_t length = readU32(header, 0, false);
    if (length < 16 || length > maxMessageLength)
        return std::nullopt;
    return length - 16;
}

std::uint32_t wirePort(std::uint16_t port)
{
    return static_cast<std::uint32_t>(((port & 0xFF) << 8) | (port >> 8));
}

std::optional<Device> parseDevice(const QVariantMap& properties)
{
    const auto id = integer(properties.value(QStringLiteral("DeviceID")));
    const QVariant serial = properties.value(QStringLiteral("SerialNumber"));
    if (!id || serial.typeId() != QMetaType::QString)
        return std::nullopt;
    const QVariant type = properties.value(QStringLiteral("ConnectionType"));
    const bool usb = type.typeId() == QMetaType::QString && type.toString() == QLatin1String("USB");
    return Device { *id, serial.toString().toStdString(), usb };
}

std::optional<std::vector<Device>> parseDeviceList(const QVariantMap& reply)
{
    const QVariant list = reply.value(QStringLiteral("DeviceList"));
    if (list.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    std::vector<Device> devices;
    for (const QVariant& entry : list.toList()) {
        if (entry.typeId() != QMetaType::QVariantMap)
            return std::nullopt;
        const QVariant properties = entry.toMap().value(QStringLiteral("Properties"));
        if (properties.typeId() != QMetaType::QVariantMap)
            continue;
        if (auto device = parseDevice(properties.toMap()))
            devices.push_back(std::move(*device));
    }
    return devices;
}

std::optional<Device> pick(const std::vector<Device>& listed, const std::string& udid, bool usbOnly)
{
    std::vector<const Device*> kept;
    for (const Device& d : listed)
        if (d.serial.size() == udid.size() && ::strncasecmp(d.serial.c_str(), udid.c_str(), udid.size()) == 0)
            kept.push_back(&d);
    for (const Device* d : kept)
        if (d->usb)
            return *d;
    if (usbOnly || kept.empty())
        return std::nullopt;
    return *kept.front();
}

std::optional<std::vector<Device>> listDevices()
{
    const int fd = open(3);
    if (fd < 0)
        return std::nullopt;
    const auto reply = exchange(fd, { { QStringLiteral("MessageType"), QStringLiteral("ListDevices") } }, 1);
    ::close(fd);
    if (!reply)
        return std::nullopt;
    return parseDeviceList(*reply);
}

std::optional<Device> device(const std::string& udid, bool usbOnly)
{
    return pick(listDevices().value_or(std::vector<Device> {}), udid, usbOnly);
}

int connect(const Device& device, std::uint16_t port, double timeout)
{
    const int fd = open(std::max(1.0, timeout));
    if (fd < 0)
        return -1;
    const QVariantMap request { { QStringLiteral("MessageType"), QStringLiteral("Connect") },
        { QStringLiteral("DeviceID"), QVariant(qlonglong(device.id)) },
        { QStringLiteral("PortNumber"), QVariant(qlonglong(wirePort(port))) } };
    const auto reply = exchange(fd, request, 2);
    if (reply) {
        const auto number = integer(reply->value(QStringLiteral("Number")));
        if (number && *number == 0)
            return fd;
    }
    ::close(fd);
    return -1;
}

std::optional<bool> hasPairRecord(const std::string& udid)
{
    const int fd = open(3);
    if (fd < 0)
        return std::nullopt;
    const QVariantMap request { { QStringLiteral("MessageType"), QStringLiteral("ReadPairRecord") },
        { QStringLiteral("PairRecordID"), QString::fromStdString(udid) } };
    const auto reply = exchange(fd, request, 4);
    ::close(fd);
    if (!reply)
        return std::nullopt;
    return reply->contains(QStringLiteral("PairRecordData"));
}

std::optional<QVariantMap> publicValues(const Device& device)
{
    const int fd = connect(device, lockdownPort, 4);
    if (fd < 0)
        return std::nullopt;
    DeviceStream stream(fd);
    if (!stream.sendPlist({ { QStringLiteral("Label"), QString::fromStdString(clientName()) },
            { QStringLiteral("Request"), QStringLiteral("GetValue") } }))
        return std::nullopt;
    const auto reply = stream.recvPlist();
    if (!reply)
        return std::nullopt;
    const QVariant value = reply->value(QStringLiteral("Value"));
    if (value.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return value.toMap();
}

DeviceStream::DeviceStream(int fd)
    : fd_(fd)
{
}

DeviceStream::~DeviceStream()
{
    close();
}

bool DeviceStream::isClosed()
{
    std::lock_guard guard(lock_);
    return closed_;
}

bool DeviceStream::write(const QByteArray& bytes)
{
    return !isClosed() && writeAll(fd_, bytes);
}

std::optional<QByteArray> DeviceStream::read(std::size_t count)
{
    if (isClosed())
        return std::nullopt;
    return readExactly(fd_, count);
}

bool DeviceStream::sendPlist(const QVariantMap& dictionary)
{
    const auto body = propertyListXml(dictionary);
    if (!body)
        return false;
    QByteArray message(4, '\0');
    putU32(message.data(), static_cast<std::uint32_t>(body->size()), true);
    return write(message + *body);
}

std::optional<QVariantMap> DeviceStream::recvPlist()
{
    const auto prefix = read(4);
    if (!prefix)
        return std::nullopt;
    const std::uint32_t length = readU32(*prefix, 0, true);
    if (length == 0 || length > maxLockdownLength)
        return std::nullopt;
    const auto body = read(length);
    if (!body)
        return std::nullopt;
    return decodePropertyList(*body);
}

void DeviceStream::close()
{
    {
        std::lock_guard guard(lock_);
        if (closed_)
            return;
        closed_ = true;
    }
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace kovra::platform::Usbmux
