// The real fprintd on a private bus, for the fingerprint tests: polkit's stand-in on the bus (fprintd
// asks it whether the caller may claim the reader), fprintd with libfprint's virtual reader
// (FP_VIRTUAL_DEVICE, a socket that takes "SCAN <print>" as a finger on the reader) and its prints
// kept in the test's folder. Enrolment goes through fprintd's own fprintd-enroll. Header-only; the
// stand-in's path is the caller's (KOVRA_FAKE_POLKIT in the test's definitions).
#pragma once

#include "support/async_wait.h"
#include "support/fake_polkit.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>

#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kovra::test {

class PrivateFprintd {
public:
    static constexpr const char* daemon = "/usr/libexec/fprintd";
    static constexpr const char* enroller = "/usr/bin/fprintd-enroll";

    struct Options {
        bool fprintd = true; ///< false: polkit alone on the bus
        bool reader = true; ///< false: fprintd with no reader
    };

    /// Why this machine cannot run the tests (fprintd not installed); none when it can.
    static std::optional<std::string> missing()
    {
        if (!std::filesystem::exists(daemon) || !std::filesystem::exists(enroller))
            return std::string("fprintd is not installed (the fprintd package)");
        return std::nullopt;
    }

    PrivateFprintd(std::filesystem::path polkitProgram, std::filesystem::path folder, Options options)
        : folder_(std::move(folder))
        , polkit_(std::move(polkitProgram), folder_)
    {
        if (!polkit_.ready())
            return;
        if (!options.fprintd) {
            ready_ = true;
            return;
        }
        std::filesystem::create_directories(folder_ / "prints");
        QProcessEnvironment env = environment();
        if (options.reader)
            env.insert(QStringLiteral("FP_VIRTUAL_DEVICE"), QString::fromStdString(reader().string()));
        env.insert(QStringLiteral("STATE_DIRECTORY"), QString::fromStdString((folder_ / "prints").string()));
        fprintd_.setProcessEnvironment(env);
        fprintd_.setProcessChannelMode(QProcess::MergedChannels);
        fprintd_.setStandardOutputFile(QString::fromStdString((folder_ / "fprintd.out").string()));
        // -t: no exit when idle.
        fprintd_.start(QString::fromLatin1(daemon), { QStringLiteral("-t") });
        QDBusConnection bus
            = QDBusConnection::connectToBus(QString::fromStdString(address()), QStringLiteral("fprintd-wait"));
        ready_ = fprintd_.waitForStarted(5000) && pumpUntil([&] {
            return bus.interface()
                && bus.interface()->isServiceRegistered(QStringLiteral("net.reactivated.Fprint")).value();
        });
        QDBusConnection::disconnectFromBus(QStringLiteral("fprintd-wait"));
    }
    ~PrivateFprintd()
    {
        if (fprintd_.state() != QProcess::NotRunning) {
            fprintd_.kill();
            fprintd_.waitForFinished(3000);
        }
    }

    bool ready() const { return ready_; }
    const std::string& address() const { return polkit_.address(); }
    std::filesystem::path reader() const { return folder_ / "reader"; }

    /// Puts the finger that gives `print` on the virtual reader; false when the reader is not open.
    bool touch(const std::string& print) const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un at {};
        at.sun_family = AF_UNIX;
        std::snprintf(at.sun_path, sizeof at.sun_path, "%s", reader().c_str());
        bool sent = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        const std::string line = "SCAN " + print + "\n";
        sent = sent && ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size());
        if (sent) {
            // The reader closes its end once it took the command.
            ::shutdown(fd, SHUT_WR);
            timeval wait { 5, 0 };
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            char drain[64];
            while (::recv(fd, drain, sizeof drain, 0) > 0) {
            }
        }
        if (fd >= 0)
            ::close(fd);
        return sent;
    }

    /// Enrols `finger` ("right-index-finger") for this account with fprintd-enroll, the finger on
    /// the reader giving `print` at each stage; its output when it did not complete.
    std::optional<std::string> enroll(const std::string& finger, const std::string& print)
    {
        QProcess enrolling;
        enrolling.setProcessEnvironment(environment());
        enrolling.setProcessChannelMode(QProcess::MergedChannels);
        enrolling.start(QString::fromLatin1(enroller), { QStringLiteral("-f"), QString::fromStdString(finger) });
        std::string out;
        const auto read = [&] {
            out += enrolling.readAll().toStdString();
            return out;
        };
        if (!enrolling.waitForStarted(5000)
            || !pumpUntil([&] { return read().find("Enrolling ") != std::string::npos; }))
            return "fprintd-enroll did not start enrolling: " + read();
        // One touch a stage, each once fprintd has taken the one before.
        for (int stage = 0; stage < 20 && read().find("enroll-completed") == std::string::npos; ++stage) {
            const size_t results = count(out, "Enroll result: ");
            if (!pumpUntil([&] { return std::filesystem::exists(reader()); }) || !touch(print)
                || !pumpUntil([&] { return count(read(), "Enroll result: ") > results; }))
                return "the reader took no touch at stage " + std::to_string(stage + 1) + ": " + read();
        }
        enrolling.waitForFinished(10000);
        read();
        if (out.find("enroll-completed") == std::string::npos || enrolling.exitCode() != 0)
            return out;
        return std::nullopt;
    }

private:
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QString::fromStdString(address()));
        return env;
    }
    static size_t count(const std::string& text, const std::string& word)
    {
        size_t n = 0;
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
            ++n;
        return n;
    }

    std::filesystem::path folder_;
    FakePolkit polkit_;
    QProcess fprintd_;
    bool ready_ = false;
};

} // namespace kovra::test
