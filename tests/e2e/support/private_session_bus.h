#pragma once
// A session bus of the test's own for a program under test (it starts the accessibility bus on
// demand), printed address and all; it ends with this object. Its socket is a file in `home`, so
// programs in another network namespace reach it too.

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <string>

namespace kovra::test {

class PrivateSessionBus {
public:
    explicit PrivateSessionBus(const QString& home)
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty() || !QFile::exists(QStringLiteral("/usr/libexec/at-spi-bus-launcher")))
            return;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home); // the bus launcher keeps its socket there
        env.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
        daemon_.setProcessEnvironment(env);
        daemon_.start(daemon, { "--session", "--nofork", "--print-address=1", "--address=unix:dir=" + home });
        if (!daemon_.waitForStarted(5000))
            return;
        std::string printed;
        for (int i = 0; i < 50 && address_.isEmpty(); ++i) {
            daemon_.waitForReadyRead(200);
            printed += daemon_.readAllStandardOutput().toStdString();
            if (const auto end = printed.find('\n'); end != std::string::npos)
                address_ = QString::fromStdString(printed.substr(0, end));
        }
    }
    ~PrivateSessionBus()
    {
        daemon_.kill();
        daemon_.waitForFinished(5000);
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
    /// Empty when no bus could be started here.
    const QString& address() const { return address_; }

private:
    QProcess daemon_;
    QString address_;
};

} // namespace kovra::test
