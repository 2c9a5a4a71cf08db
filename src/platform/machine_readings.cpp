#include "platform/machine_readings.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <fstream>
#include <string>

namespace kovra::platform {

namespace {

std::optional<QVariant> property(
    QDBusConnection& bus, const QString& path, const QString& interface, const QString& name)
{
    QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.UPower"), path,
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << interface << name;
    const QDBusMessage reply = bus.call(get, QDBus::Block, 500);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    return reply.arguments().front().value<QDBusVariant>().variant();
}

std::string firstLine(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool systemBattery(const std::filesystem::path& sysRoot)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(sysRoot / "class/power_supply", error)) {
        if (firstLine(entry.path() / "type") != "Battery")
            continue;
        // Peripheral batteries (a mouse's) say so in "scope".
        if (firstLine(entry.path() / "scope") == "Device")
            continue;
        const std::string present = firstLine(entry.path() / "present");
        if (present.empty() || present == "1")
            return true;
    }
    return false;
}

} // namespace

std::optional<MachineReadings> upowerReadings()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return std::nullopt;
    const QString root = QStringLiteral("/org/freedesktop/UPower");
    const QString upower = QStringLiteral("org.freedesktop.UPower");
    const auto present = property(bus, root, upower, QStringLiteral("LidIsPresent"));
    if (!present)
        return std::nullopt;
    MachineReadings r;
    r.hasLid = present->toBool();
    r.lidClosed
        = property(bus, root, upower, QStringLiteral("LidIsClosed")).value_or(QVariant(false)).toBool();
    const QString display = QStringLiteral("/org/freedesktop/UPower/devices/DisplayDevice");
    const QString device = QStringLiteral("org.freedesktop.UPower.Device");
    const auto type = property(bus, display, device, QStringLiteral("Type"));
    const auto isPresent = property(bus, display, device, QStringLiteral("IsPresent"));
    r.batteryInstalled = type && type->toUInt() == 2 && isPresent && isPresent->toBool();
    return r;
}

MachineReadings kernelReadings(const std::filesystem::path& procRoot, const std::filesystem::path& sysRoot)
{
    MachineReadings r;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(procRoot / "acpi/button/lid", error)) {
        r.hasLid = true;
        r.lidClosed = r.lidClosed || firstLine(entry.path() / "state").find("closed") != std::string::npos;
    }
    r.batteryInstalled = systemBattery(sysRoot);
    return r;
}

MachineReadings machineReadings()
{
    if (const auto upower = upowerReadings())
        return *upower;
    return kernelReadings();
}

bool laptopChassis(const std::filesystem::path& sysRoot)
{
    const std::string type = firstLine(sysRoot / "class/dmi/id/chassis_type");
    return type == "8" || type == "9" || type == "10" || type == "14";
}

bool kernelSaysLaptop(const std::filesystem::path& sysRoot)
{
    return laptopChassis(sysRoot) || systemBattery(sysRoot);
}

} // namespace kovra::platform
