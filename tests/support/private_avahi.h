// Test helper: an Avahi daemon of the test's own, on a private system bus, doing its mDNS on a
// veth pair in a network namespace it makes (nothing goes out on the machine's network).
// Start it before anything in the process opens the system bus: it points DBUS_SYSTEM_BUS_ADDRESS
// at the private bus.
#pragma once

#include "platform/process_runner.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace kovra::test {

class PrivateAvahi {
public:
    // Empty when it runs; otherwise why it could not start.
    std::string start()
    {
        using namespace std::chrono_literals;
        if (!dir_.isValid())
            return "no temporary folder";
        const QString socket = dir_.filePath("system_bus_socket");
        const QString busConfig = dir_.filePath("bus.conf");
        write(busConfig,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>system</type><listen>unix:path="
                + socket.toStdString()
                + "</listen><auth>EXTERNAL</auth>"
                  "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                  "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
        const QString avahiConfig = dir_.filePath("avahi.conf");
        write(avahiConfig,
            "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=kovramdns0\nenable-dbus=yes\n"
            "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n");
        try {
            bus_ = platform::ChildProcess::start({ .program = "dbus-daemon",
                .arguments = { "--nofork", "--nopidfile", "--config-file=" + busConfig.toStdString() },
                .standardError = platform::ChildOutput::discard });
        } catch (const platform::ProcessError& e) {
            return std::string("dbus-daemon: ") + e.what();
        }
        for (int k = 0; k < 100 && !QFile::exists(socket); ++k)
            std::this_thread::sleep_for(50ms);
        if (!QFile::exists(socket))
            return "the private system bus did not open its socket";
        address_ = "unix:path=" + socket.toStdString();
        auto env = platform::currentEnvironment();
        env["DBUS_SYSTEM_BUS_ADDRESS"] = address_;
        // Its own mount namespace for the daemon's runtime folder (a system Avahi may hold the
        // real one), its own network namespace with one multicast interface (a veth pair: this kernel may lack the
        // dummy type).
        const std::string script = "set -e; mkdir -p /run/avahi-daemon; mount -t tmpfs tmpfs /run/avahi-daemon; "
                                   "ip link set lo up; ip link add kovramdns0 type veth peer name kovramdns1; "
                                   "ip addr add 192.0.2.1/24 dev kovramdns0; ip link set kovramdns1 up; "
                                   "ip link set kovramdns0 up; exec avahi-daemon --file="
            + avahiConfig.toStdString() + " --no-drop-root --no-chroot --no-rlimits --no-proc-title";
        try {
            avahi_ = platform::ChildProcess::start({ .program = "unshare",
                .arguments = { "--net", "--mount", "--propagation", "private", "sh", "-c", script },
                .environment = env,
                .standardError = platform::ChildOutput::discard });
        } catch (const platform::ProcessError& e) {
            return std::string("unshare: ") + e.what();
        }
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", QByteArray::fromStdString(address_));
        // The daemon owns its name on the bus once it is up; ask the bus (bounded).
        for (int k = 0; k < 100; ++k) {
            if (avahi_->poll())
                return "avahi-daemon ended at its start (is the package installed, may this user make namespaces?)";
            const auto owner = platform::runProcess({ .program = "dbus-send",
                                                        .arguments = { "--bus=" + address_, "--print-reply",
                                                            "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                            "org.freedesktop.DBus.NameHasOwner",
                                                            "string:org.freedesktop.Avahi" } },
                5s);
            if (owner.standardOutput.find("boolean true") != std::string::npos)
                return {};
            std::this_thread::sleep_for(100ms);
        }
        return "avahi-daemon did not take its name on the private bus within 10 s";
    }

    ~PrivateAvahi()
    {
        avahi_.reset();
        bus_.reset();
    }

private:
    static void write(const QString& path, const std::string& text)
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(text.data(), qint64(text.size()));
    }

    QTemporaryDir dir_;
    std::string address_;
    std::unique_ptr<platform::ChildProcess> bus_;
    std::unique_ptr<platform::ChildProcess> avahi_;
};

} // namespace kovra::test
