// A network namespace of the test's own for live-gateway cases from many source addresses: the
// calling (main) thread enters it with loopback up and runs the `ip` commands it is given; sockets
// and threads made on that thread afterwards live there. Needs root.
#pragma once

#include "support/async_wait.h"

#include <QHostAddress>
#include <QProcess>
#include <QStringList>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace kovra::test {

inline bool runTool(const QString& program, const QStringList& arguments, std::string& error)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(5000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        error = (program + " " + arguments.join(' ') + ": " + process.readAllStandardError()).toStdString();
        return false;
    }
    return true;
}

class TestNamespace {
public:
    /// `ipCommands`: arguments of `ip`, run in order inside the namespace; `sysctls` for
    /// `sysctl -qw`.
    explicit TestNamespace(const std::vector<QStringList>& ipCommands, const QStringList& sysctls = {})
    {
        if (::geteuid() != 0) {
            why_ = "needs root to make a network namespace";
            return;
        }
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
            why_ = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        if (!runTool("ip", { "link", "set", "lo", "up" }, why_))
            return;
        for (const auto& arguments : ipCommands)
            if (!runTool("ip", arguments, why_))
                return;
        for (const auto& setting : sysctls)
            if (!runTool("sysctl", { "-qw", setting }, why_))
                return;
        ready_ = true;
    }
    ~TestNamespace()
    {
        if (entered_) {
            EXPECT_EQ(::setns(original_, CLONE_NEWNET), 0) << std::strerror(errno);
        }
        if (original_ >= 0)
            ::close(original_);
    }
    TestNamespace(const TestNamespace&) = delete;
    TestNamespace& operator=(const TestNamespace&) = delete;
    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }

private:
    int original_ = -1;
    bool entered_ = false;
    bool ready_ = false;
    std::string why_;
};

/// One GET of `target` from `source` to `to`:`port`; the whole answer (head and body), empty when
/// none came.
inline QByteArray askFrom(
    const std::string& source, const QHostAddress& to, uint16_t port, const std::string& target)
{
    using namespace std::chrono_literals;
    QTcpSocket socket;
    if (!socket.bind(QHostAddress(QString::fromStdString(source))))
        return QByteArray("bind failed: ") + socket.errorString().toUtf8();
    socket.connectToHost(to, port);
    if (!pumpUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 3s))
        return "no connection";
    socket.write(QByteArray::fromStdString("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    QByteArray bytes;
    pumpUntil(
        [&] {
            bytes += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        8s);
    return bytes + socket.readAll();
}

} // namespace kovra::test
