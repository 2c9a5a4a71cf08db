#pragma once
// A private session bus (which starts the accessibility bus and its registry on demand) and the
// programs a test drives on it, all started by fork and exec (QProcess's vfork-style start hides
// this thread's locks from ThreadSanitizer). Destroying it stops them.

#include "platform/process_runner.h"

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kovra::test {

/// Runs this thread's events until `done` answers true or `limit` has passed; its last answer.
inline bool pumpDesktopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

struct AccessibleDesktop {
    QTemporaryDir home;
    std::unique_ptr<platform::ChildProcess> bus;
    std::vector<std::unique_ptr<platform::ChildProcess>> programs;
    std::string address;

    ~AccessibleDesktop()
    {
        for (auto& program : programs)
            program->stop(std::chrono::milliseconds(500));
        programs.clear();
        if (bus)
            bus->stop(std::chrono::milliseconds(500));
    }

    /// Starts the session bus; false when dbus-daemon or the accessibility bus launcher is missing.
    bool start()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty() || !QFile::exists(QStringLiteral("/usr/libexec/at-spi-bus-launcher")))
            return false;
        auto env = environment();
        // The daemon prints its address (the line with its guid) into a file, shared with its
        // error output; a line counts once it is whole.
        const std::string printed = home.filePath(QStringLiteral("bus-address")).toStdString();
        platform::ProcessSpec busJob;
        busJob.program = daemon.toStdString();
        busJob.arguments = { "--session", "--nofork", "--print-address=1" };
        busJob.environment = env;
        busJob.outputFile = printed;
        bus = platform::ChildProcess::start(busJob);
        for (int i = 0; i < 100 && address.empty(); ++i) {
            std::ifstream in(printed);
            for (std::string line; std::getline(in, line) && !in.eof();) {
                if (line.find("guid=") != std::string::npos) {
                    address = line;
                    break;
                }
            }
            if (address.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return !address.empty();
    }

    /// The environment of a program on this desktop: its home, the session bus, Qt on X with its
    /// accessibility on unless `accessible` is false.
    platform::Environment environment(bool accessible = true) const
    {
        auto env = platform::currentEnvironment();
        env["HOME"] = home.path().toStdString(); // the bus launcher keeps its socket there
        // The desktop's settings (the accessibility switch the bus launcher keeps) are its own.
        env["XDG_CONFIG_HOME"] = home.filePath(QStringLiteral("config")).toStdString();
        env.erase("AT_SPI_BUS_ADDRESS");
        if (!address.empty())
            env["DBUS_SESSION_BUS_ADDRESS"] = address;
        if (accessible)
            env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
        else
            env.erase("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
        env["QT_QPA_PLATFORM"] = "xcb";
        return env;
    }

    /// Starts a program on the desktop (in a process group of its own); its process.
    platform::ChildProcess& launch(
        const std::string& program, const std::vector<std::string>& arguments, bool accessible = true)
    {
        platform::ProcessSpec job;
        job.program = program;
        job.arguments = arguments;
        job.environment = environment(accessible);
        job.newProcessGroup = true;
        programs.push_back(platform::ChildProcess::start(job));
        return *programs.back();
    }
};

} // namespace kovra::test
