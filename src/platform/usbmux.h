// The client of usbmuxd, the daemon that multiplexes the devices on the USB cable: framed
// property-list requests on its Unix socket (device listing, pair records, a byte pipe to a port
// on a device) and the lockdown values a device gives to any client. Every call blocks, keeps no
// state and may run on any thread; failures answer none (or false) and leave nothing open.
#pragma once

#include <QByteArray>
#include <QVariantMap>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform::Usbmux {

struct Device {
    std::int64_t id = 0; ///< "DeviceID", valid while the device stays attached
    std::string serial; ///< "SerialNumber", the device's UDID
    bool usb = false; ///< "ConnectionType" is "USB"
    bool operator==(const Device&) const = default;
};

inline constexpr const char* defaultSocketPath = "/var/run/usbmuxd";
inline constexpr std::uint32_t maxMessageLength = 0xFFFFF;
inline constexpr std::uint32_t maxLockdownLength = 0x3FFFFF;
inline constexpr std::uint16_t lockdownPort = 62078;

/// The daemon's socket: the default, else the path set here (tests) or in
/// USBMUXD_SOCKET_ADDRESS ("UNIX:<path>" or a path).
std::string socketPath();
void setSocketPath(std::optional<std::string> path);
/// The name sent in every request and as the lockdown label: the application's name, else
/// "DeviceLink".
std::string clientName();

/// A connected socket to the daemon, or -1. A timeout of 0 or less sets none.
int open(double timeout);
void setTimeout(int fd, double seconds);
/// One request message: 16-byte little-endian header (length, 1, 8, tag) and an XML body with the
/// client keys added.
std::optional<QByteArray> frame(QVariantMap request, std::uint32_t tag);
/// Writes every byte without raising SIGPIPE.
bool writeAll(int fd, const QByteArray& bytes);
std::optional<QByteArray> readExactly(int fd, std::size_t count);
std::uint32_t readU32(const QByteArray& bytes, std::size_t at, bool bigEndian);
/// The body length of a 16-byte reply header with a length in 16..0xFFFFF.
std::optional<std::uint32_t> unframe(const QByteArray& header);
/// The port as the daemon takes it: its two bytes swapped.
std::uint32_t wirePort(std::uint16_t port);
std::optional<Device> parseDevice(const QVariantMap& properties);
/// The devices of a "DeviceList" reply; entries that do not read as a device are skipped.
std::optional<std::vector<Device>> parseDeviceList(const QVariantMap& reply);
/// The listed device with that udid (any letter case), a USB one first.
std::optional<Device> pick(const std::vector<Device>& listed, const std::string& udid, bool usbOnly);

std::optional<std::vector<Device>> listDevices();
std::optional<Device> device(const std::string& udid, bool usbOnly);
/// A byte pipe to `port` on the device; the caller owns the descriptor. -1 on failure.
int connect(const Device& device, std::uint16_t port, double timeout);
/// Whether the daemon holds a pair record; none when it gave no usable answer.
std::optional<bool> hasPairRecord(const std::string& udid);
/// The lockdown service's public values ("DeviceName", "ProductType", "DeviceClass" …).
std::optional<QVariantMap> publicValues(const Device& device);

/// A socket to a device port carrying 4-byte big-endian length-prefixed property lists. Owns the
/// descriptor; one thread at a time.
class DeviceStream {
public:
    explicit DeviceStream(int fd);
    ~DeviceStream();
    DeviceStream(const DeviceStream&) = delete;
    DeviceStream& operator=(const DeviceStream&) = delete;

    bool write(const QByteArray& bytes);
    std::optional<QByteArray> read(std::size_t count);
    bool sendPlist(const QVariantMap& dictionary);
    std::optional<QVariantMap> recvPlist();
    /// Closes the descriptor once; later reads and writes fail without touching it.
    void close();

private:
    bool isClosed();
    int fd_;
    std::mutex lock_;
    bool closed_ = false;
};

} // namespace kovra::platform::Usbmux
