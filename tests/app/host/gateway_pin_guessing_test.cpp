// Hostile PIN guessing against a live gateway from many source addresses: whole IPv6 /64s, IPv4
// /24s and many networks at once, bound on loopback inside a network namespace this test makes
// (local routes for the documentation and benchmark ranges). Whatever the sources, the right PIN
// stops opening the page once the bound is reached, a new PIN follows the wrong tries, the gateway
// keeps answering others and no log line holds a PIN. Needs root; skipped otherwise.
#include "app/host/web_viewer_server.h"
#include "app/shell/diag_log.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QProcess>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoom = "kovra-0a1b2c3d4e5f";
constexpr uint16_t kPort = 17883; // the namespace is empty: any port is free
const std::string kPage = "<html><head></head><body>page</body></html>";

bool run(const QString& program, const QStringList& arguments, std::string& error)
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

// While alive, the calling (main) thread is in a fresh network namespace with loopback up and
// local routes for the test ranges; sockets and children made on this thread live there.
class TestNamespace {
public:
    TestNamespace()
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
        const QStringList commands[] = {
            { "link", "set", "lo", "up" },
            { "route", "add", "local", "192.0.2.0/24", "dev", "lo", "table", "local" },
            { "route", "add", "local", "198.18.0.0/15", "dev", "lo", "table", "local" },
            { "route", "add", "local", "203.0.113.0/24", "dev", "lo", "table", "local" },
            { "-6", "route", "add", "local", "2001:db8::/32", "dev", "lo", "table", "local" },
        };
        for (const auto& arguments : commands)
            if (!run("ip", arguments, why_))
                return;
        // IPv6 sources in a local route are bound without being configured on an interface.
        if (!run("sysctl", { "-qw", "net.ipv6.ip_nonlocal_bind=1" }, why_))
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
    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }

private:
    int original_ = -1;
    bool entered_ = false;
    bool ready_ = false;
    std::string why_;
};

// One request from `source` to the gateway; the answer's body, empty when none came.
std::string ask(const std::string& source, const std::string& target)
{
    QTcpSocket socket;
    const QHostAddress from(QString::fromStdString(source));
    if (!socket.bind(from))
        return "bind failed: " + socket.errorString().toStdString();
    const bool v6 = from.protocol() == QAbstractSocket::IPv6Protocol;
    socket.connectToHost(v6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost, kPort);
    if (!test::pumpUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 3s))
        return "no connection";
    socket.write(QByteArray::fromStdString("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    QByteArray bytes;
    test::pumpUntil(
        [&] {
            bytes += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        5s);
    bytes += socket.readAll();
    const auto at = bytes.indexOf("\r\n\r\n");
    return at < 0 ? std::string() : bytes.mid(at + 4).toStdString();
}

bool opens(const std::string& body)
{
    return body.find("__kovraAuto") != std::string::npos;
}

std::string v6(const char* prefix, int n)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s%x", prefix, n);
    return text;
}

std::string v4(int a, int b, int c, int d)
{
    return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
}

struct Row {
    const char* name;
    std::function<std::vector<std::string>()> sources; // each guesses once, wrong
    int wrongBeforeNewPin = 1000;
    std::vector<std::pair<std::string, bool>> rightPinFrom; // source, whether it opens the page
    bool pinRenewed = false;
};

TEST(GatewayPinGuessing, ManySourceAddressesCannotOutguessTheBound)
{
    test::TempHome home;
    TestNamespace space;
    if (!space.ready())
        GTEST_SKIP() << "no test network namespace: " << space.why();

    const Row rows[] = {
        { "400 addresses of one IPv6 /64",
            [] {
                std::vector<std::string> s;
                for (int i = 1; i <= 400; ++i)
                    s.push_back(v6("2001:db8:a:1::", i));
                return s;
            },
            1000, { { "2001:db8:a:1::ffff", false }, { "2001:db8:a:2::1", true }, { "192.0.2.9", true } } },
        { "40 addresses of one IPv4 /24",
            [] {
                std::vector<std::string> s;
                for (int i = 1; i <= 40; ++i)
                    s.push_back(v4(192, 0, 2, i));
                return s;
            },
            1000, { { "192.0.2.200", false }, { "203.0.113.5", true }, { "2001:db8:a:3::1", true } } },
        { "one address from each of 300 networks, both families",
            [] {
                std::vector<std::string> s;
                for (int i = 0; i < 150; ++i) {
                    s.push_back(v6("2001:db8:100:", i) + "::1");
                    s.push_back(v4(198, 18 + i / 100, i % 100, 1));
                }
                return s;
            },
            1000, { { "203.0.113.7", false }, { "2001:db8:ffff::1", false } } },
        { "wrong PINs from many networks draw a new PIN",
            [] {
                std::vector<std::string> s;
                for (int i = 0; i < 12; ++i)
                    s.push_back(v4(198, 19, i, 1));
                return s;
            },
            12, { { "203.0.113.8", true } }, true },
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WebViewerServer::Services services;
        services.interfaces = [] {
            return std::vector<LocalInterface> { { "lo", "Loopback", PathMedium::wired, 0x7F000001u,
                0xFF000000u } };
        };
        services.viewerPage = [] { return kPage; };
        services.makeAdvert = [] { return std::make_unique<platform::SimBonjourAdvert>(); };
        services.hostName = [] { return std::string("studio"); };
        WebViewerServer gateway(kPort, kRoom, services);
        PinGuard::Limits limits;
        limits.wrongBeforeNewPin = row.wrongBeforeNewPin;
        gateway.setPinLimits(limits);
        int renewals = 0;
        gateway.onPinWanted = [&](bool renewed) { renewals += renewed ? 1 : 0; };
        gateway.start(std::nullopt);
        ASSERT_TRUE(gateway.listening());
        const std::string firstPin = gateway.pin();
        const std::string wrong = firstPin == "000000" ? "000001" : "000000";

        const auto sources = row.sources();
        for (const auto& source : sources)
            ASSERT_EQ(ask(source, "/viewer.html?pin=" + wrong), kPage) << source;
        // However many sources guessed, at most the overall limit of tries was checked.
        EXPECT_LE(gateway.pinGuard().allowedTries(), limits.overall);

        EXPECT_EQ(gateway.pin() != firstPin, row.pinRenewed);
        EXPECT_EQ(renewals, row.pinRenewed ? 1 : 0);
        if (row.pinRenewed) {
            EXPECT_FALSE(opens(ask("203.0.113.9", "/viewer.html?pin=" + firstPin)));
        }
        for (const auto& [source, expected] : row.rightPinFrom)
            EXPECT_EQ(opens(ask(source, "/viewer.html?pin=" + gateway.pin())), expected) << source;
        // Refused guessing shuts out no other route.
        EXPECT_EQ(ask("2001:db8:a:1::2", "/showing?device=kovra-x"), R"({"showing":false})");
        for (const auto& line : DiagLog::shared().lines()) {
            EXPECT_EQ(line.find(firstPin), std::string::npos) << line;
            EXPECT_EQ(line.find(gateway.pin()), std::string::npos) << line;
        }
    }
}

} // namespace
} // namespace kovra
