// kovra-desktop hosting in a network namespace of its own that holds only loopback at first: it
// starts without a LAN address (no media server, no LAN leg). Once an address appears on an
// Ethernet interface there, the host brings its LAN side up by itself (the media server on 7880
// and the gateway on 7883 listen, the LAN leg joins); once the last address goes, the LAN leg
// and its server go down; an address coming back brings them up again. The listeners are read
// from the namespace's own socket table; no packet leaves the namespace.
#include "kovra_build_paths.h"
#include "platform/defaults.h"
#include "support/async_wait.h"
#include "support/desktop_road.h"
#include "support/pattern_display.h"
#include "support/process_tree.h"
#include "support/temp_home.h"

#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using namespace std::chrono_literals;
using kovra::test::askedAtMostEvery;
using kovra::test::pumpUntil;

namespace {

constexpr uint16_t kServerPort = 7880;
constexpr uint16_t kGatewayPort = 7883;
// How often the socket tables are read: each read walks the kernel's whole TCP table.
constexpr auto kAsk = 100ms;

// `ip` with these arguments; true when it ran and succeeded.
bool ip(const QStringList& arguments, std::string* error = nullptr)
{
    QProcess run;
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(QStringLiteral("ip"), arguments);
    const bool ok
        = run.waitForFinished(10000) && run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0;
    if (!ok && error)
        *error = run.readAll().toStdString();
    return ok;
}

// Whether a TCP socket listens on `port` in the network namespace of `pid` (its /proc socket
// tables, IPv4 and IPv6).
bool listensIn(pid_t pid, uint16_t port)
{
    for (const char* table : { "tcp", "tcp6" }) {
        QFile file(QStringLiteral("/proc/%1/net/%2").arg(pid).arg(QLatin1String(table)));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (int i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].simplified().split(' ');
            // sl local_address rem_address st …; a listener's state is 0A.
            if (fields.size() < 4 || fields[3] != "0A")
                continue;
            const int colon = fields[1].lastIndexOf(':');
            bool ok = false;
            if (colon > 0 && fields[1].mid(colon + 1).toUInt(&ok, 16) == port && ok)
                return true;
        }
    }
    return false;
}

class HostLanReturnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root; the LAN return is not tested here";
        namespace_ = QStringLiteral("kovra-lanret-%1").arg(::getpid());
        std::string error;
        if (!ip({ "netns", "add", namespace_ }, &error))
            GTEST_SKIP() << "network namespaces are not available here (ip netns add: " << error << ")";
        made_ = true;
        ASSERT_TRUE(ip({ "-n", namespace_, "link", "set", "lo", "up" }, &error)) << error;
        // An Ethernet pair inside the namespace; its addresses come and go in the case.
        if (!ip({ "-n", namespace_, "link", "add", "eth0", "type", "veth", "peer", "name", "eth1" }, &error))
            GTEST_SKIP() << "no virtual Ethernet pair can be made here (" << error << ")";
        ASSERT_TRUE(ip({ "-n", namespace_, "link", "set", "eth1", "up" }, &error)) << error;
        ASSERT_TRUE(ip({ "-n", namespace_, "link", "set", "eth0", "up" }, &error)) << error;

        home_ = std::make_unique<kovra::test::TempHome>();
        home_->useProductPorts(); // the namespace's own: the ports a person's host takes
        const auto settings = kovra::platform::Defaults::standard();
        settings.setString("device_id_v1", "a1b2c3d4e5f6");
        settings.setString("cloud.defaultRelayUrl", ""); // no relay leg: the LAN is all it has
        display_ = std::make_unique<kovra::test::PatternDisplay>(640, 480, 15);
        ASSERT_TRUE(display_->ok()) << "Xvfb or kovra-test-pattern did not start";
        // The host as the namespace's only program: `ip netns exec` enters it and runs the host in
        // its own process (same pid), so the host's socket tables are the namespace's.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("GST_REGISTRY"), QStringLiteral(KOVRA_E2E_GST_REGISTRY));
        host_ = kovra::test::startOn(display_->display(), QStringLiteral("ip"),
            { "netns", "exec", namespace_, QStringLiteral(KOVRA_DESKTOP_PATH) }, env);
    }

    void TearDown() override
    {
        if (HasFailure())
            std::fprintf(stderr, "--- host output ---\n%s\n", output().c_str());
        if (host_) {
            const auto below = kovra::test::descendantsOf(pid_t(host_->processId()));
            kovra::test::endProcess(host_);
            // A child the host left (it should leave none) keeps the namespace alive.
            for (const pid_t child : below)
                ::kill(child, SIGKILL);
        }
        display_.reset();
        home_.reset();
        if (made_)
            ip({ "netns", "del", namespace_ });
    }

    std::string output()
    {
        if (host_)
            output_ += host_->readAll().toStdString();
        return output_;
    }

    bool said(const std::string& line, size_t from = 0)
    {
        return output().find(line, from) != std::string::npos;
    }

    pid_t hostPid() const { return pid_t(host_->processId()); }

    // The LAN leg joined on `address` since `from`: by the LAN return itself, or by the restart
    // the heal makes when the leg of the return did not come up (a server slow to listen).
    bool lanLegJoined(const std::string& address, size_t from)
    {
        const std::string out = output();
        const size_t back = out.find("lan-return: LAN leg is back on " + address, from);
        const size_t start = out.find("start: LAN=true", from);
        return back != std::string::npos
            || (start != std::string::npos
                && out.find("LAN leg joined its room", start) != std::string::npos);
    }

    bool lanSideListens()
    {
        return listensIn(hostPid(), kServerPort) && listensIn(hostPid(), kGatewayPort)
            && kovra::test::descendantNamed(hostPid(), "zadivur-server");
    }

    QString namespace_;
    bool made_ = false;
    std::unique_ptr<kovra::test::TempHome> home_;
    std::unique_ptr<kovra::test::PatternDisplay> display_;
    QProcess* host_ = nullptr;
    std::string output_;
};

TEST_F(HostLanReturnTest, TheLanSideComesUpWhenAnAddressAppearsAndGoesDownWhenTheLastGoes)
{
    ASSERT_TRUE(pumpUntil([&] { return said("start: LAN=false relay=false"); }, 60s))
        << "the host did not start without a LAN address";
    EXPECT_FALSE(listensIn(hostPid(), kServerPort));
    EXPECT_FALSE(kovra::test::descendantNamed(hostPid(), "zadivur-server"));

    // An address appears: the media server, the gateway and the LAN leg come up.
    ASSERT_TRUE(ip({ "-n", namespace_, "addr", "add", "192.168.77.2/24", "dev", "eth0" }));
    EXPECT_TRUE(pumpUntil(askedAtMostEvery(kAsk, [&] { return lanSideListens(); }), 30s))
        << "nothing listens on " << kServerPort << "/" << kGatewayPort << " after the address appeared";
    EXPECT_TRUE(pumpUntil([&] { return lanLegJoined("192.168.77.2", 0); }, 60s))
        << "the LAN leg did not join its room";
    EXPECT_TRUE(said("server launch: node-ip=192.168.77.2"));
    if (HasFailure())
        return;

    // The last address goes: after a grace for a brief loss, the LAN leg and its server go down.
    const size_t gone = output().size();
    ASSERT_TRUE(ip({ "-n", namespace_, "addr", "del", "192.168.77.2/24", "dev", "eth0" }));
    EXPECT_TRUE(pumpUntil(askedAtMostEvery(kAsk,
                              [&] {
                                  return !listensIn(hostPid(), kServerPort)
                                      && !kovra::test::descendantNamed(hostPid(), "zadivur-server");
                              }),
        60s))
        << "the media server still runs with no LAN address left";
    EXPECT_TRUE(said("lan-gone: no LAN address left", gone));

    // Another address: up again, on it.
    const size_t back = output().size();
    ASSERT_TRUE(ip({ "-n", namespace_, "addr", "add", "192.168.78.2/24", "dev", "eth0" }));
    EXPECT_TRUE(pumpUntil(
        askedAtMostEvery(kAsk, [&] { return lanSideListens() && lanLegJoined("192.168.78.2", back); }), 60s))
        << "the LAN side did not come back on the next address";
    EXPECT_EQ(host_->state(), QProcess::Running);
}

} // namespace
