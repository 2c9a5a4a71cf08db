// Hostile PIN guessing against a live gateway from many source addresses: whole IPv6 /64s, IPv4
// /24s and many networks at once, bound on loopback inside a network namespace this test makes
// (local routes for the documentation and benchmark ranges). Whatever the sources, the right PIN
// stops opening the page once the bound is reached, a new PIN follows the wrong tries, the gateway
// keeps answering others and no log line holds a PIN. Needs root; skipped otherwise.
#include "app/host/web_viewer_server.h"
#include "app/shell/diag_log.h"
#include "gateway_netns.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoom = "kovra-0a1b2c3d4e5f";
constexpr uint16_t kPort = 17883; // the namespace is empty: any port is free
const std::string kPage = "<html><head></head><body>page</body></html>";

// The documentation and benchmark ranges are local to the namespace, so any of their addresses
// can be a source.
std::vector<QStringList> localRanges()
{
    return {
        { "route", "add", "local", "192.0.2.0/24", "dev", "lo", "table", "local" },
        { "route", "add", "local", "198.18.0.0/15", "dev", "lo", "table", "local" },
        { "route", "add", "local", "203.0.113.0/24", "dev", "lo", "table", "local" },
        { "-6", "route", "add", "local", "2001:db8::/32", "dev", "lo", "table", "local" },
    };
}

// One request from `source` to the gateway; the answer's body, empty when none came.
std::string ask(const std::string& source, const std::string& target)
{
    const QHostAddress from(QString::fromStdString(source));
    const bool v6 = from.protocol() == QAbstractSocket::IPv6Protocol;
    const QByteArray bytes
        = test::askFrom(source, v6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost, kPort, target);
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
    /// Whether PIN tries pause for everyone: the page then says so, and a new PIN drawn at the
    /// host lifts the pause.
    bool pauses = false;
};

bool tellsThePause(const std::string& body)
{
    return body.find("window.__kovraPinPause = { seconds: ") != std::string::npos;
}

TEST(GatewayPinGuessing, ManySourceAddressesCannotOutguessTheBound)
{
    test::TempHome home;
    // IPv6 sources in a local route are bound without being configured on an interface.
    test::TestNamespace space(localRanges(), { "net.ipv6.ip_nonlocal_bind=1" });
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
            1000, { { "203.0.113.7", false }, { "2001:db8:ffff::1", false } }, false, true },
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
        for (const auto& source : sources) {
            const std::string body = ask(source, "/viewer.html?pin=" + wrong);
            ASSERT_NE(body.find("<body>page</body>"), std::string::npos) << source << ": " << body;
            ASSERT_FALSE(opens(body)) << source;
        }
        // However many sources guessed, at most the overall limit of tries was checked.
        EXPECT_LE(gateway.pinGuard().allowedTries(), limits.overall);

        EXPECT_EQ(gateway.pin() != firstPin, row.pinRenewed);
        EXPECT_EQ(renewals, row.pinRenewed ? 1 : 0);
        if (row.pinRenewed) {
            EXPECT_FALSE(opens(ask("203.0.113.9", "/viewer.html?pin=" + firstPin)));
        }
        for (const auto& [source, expected] : row.rightPinFrom)
            EXPECT_EQ(opens(ask(source, "/viewer.html?pin=" + gateway.pin())), expected) << source;
        // A pause is told to whoever opens the page, the person included, with its time left; a
        // new PIN drawn at the host lifts it, and that PIN opens the page.
        const std::string person = "203.0.113.77";
        EXPECT_EQ(tellsThePause(ask(person, "/viewer.html")), row.pauses);
        EXPECT_EQ(gateway.pinPauseLeft().has_value(), row.pauses);
        if (row.pauses) {
            EXPECT_GT(gateway.pinPauseLeft()->count(), 0);
            gateway.renewPin();
            EXPECT_FALSE(gateway.pinPauseLeft());
            const std::string opened = ask(person, "/viewer.html?pin=" + gateway.pin());
            EXPECT_TRUE(opens(opened));
            EXPECT_FALSE(tellsThePause(opened));
        }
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
