// Hostile asks of a live gateway from peers on real interfaces of a network namespace this test
// makes: an ordinary bridge named "bridge0" (a LAN or virtual-machine bridge on Linux), and a
// Thunderbolt cable (an interface whose device the thunderbolt-net driver drives, in a sysfs tree
// of the test's own). Only the cable gives cable tokens, and only to a viewer whose grant the
// pairing service confirms; each LAN and web-page viewer gets an identity of its own; no log line
// carries a grant hash a request brought. Needs root; skipped otherwise.
#include "access_token.h"
#include "app/account/lan_auth.h"
#include "app/host/web_viewer_server.h"
#include "app/shell/diag_log.h"
#include "cloud_fixture.h"
#include "gateway_netns.h"
#include "support/cable_sysfs.h"

#include <QDateTime>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kovra {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoom = "kovra-0a1b2c3d4e5f";
constexpr uint16_t kPort = 17884; // the namespace is empty: any port is free
const std::string kPage = "<html><head></head><body>page</body></html>";
// The bridge's own address and a peer on it; the cable's likewise.
constexpr const char* kBridgePeer = "192.168.90.5";
constexpr const char* kCablePeer = "169.254.77.5";

std::vector<QStringList> interfaces()
{
    return {
        { "link", "add", "bridge0", "type", "bridge" },
        { "addr", "add", "192.168.90.1/24", "dev", "bridge0" },
        { "addr", "add", "192.168.90.5/24", "dev", "bridge0" },
        { "link", "set", "bridge0", "up" },
        // A veth end stands for the cable's interface; the sysfs tree gives it the driver.
        { "link", "add", "thunderbolt0", "type", "veth", "peer", "name", "tbpeer0" },
        { "link", "set", "tbpeer0", "up" },
        { "addr", "add", "169.254.77.1/16", "dev", "thunderbolt0" },
        { "addr", "add", "169.254.77.5/16", "dev", "thunderbolt0" },
        { "link", "set", "thunderbolt0", "up" },
        // A LAN that happens to be numbered like the rail, and the rail itself: a point-to-point
        // tunnel holding this Mac's rail address, its peer arriving from beyond it (on lo here).
        { "link", "add", "lan77", "type", "bridge" },
        { "addr", "add", "10.77.0.20/25", "dev", "lan77" },
        { "addr", "add", "10.77.0.9/25", "dev", "lan77" },
        { "link", "set", "lan77", "up" },
        { "tuntap", "add", "dev", "kovra-rail", "mode", "tun" },
        { "addr", "add", "10.77.0.5/32", "dev", "kovra-rail" },
        { "link", "set", "kovra-rail", "up" },
        { "addr", "add", "10.77.0.200/32", "dev", "lo" },
    };
}

struct Answer {
    std::string status;
    std::string body;
    /// The token's identity and name when the answer carries one (JSON or the page's script).
    std::optional<zadivur_server::AccessClaims> claims;
};

class GatewayHostile : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!space.ready())
            GTEST_SKIP() << "no test network namespace: " << space.why();
        // The cable by its driver; the bridge has no device at all.
        sysfs.addVirtual("bridge0");
        cloud = std::make_unique<test::CloudFixture>();
        // Each grant keeps the name of the viewer it was made for.
        cloud->server->state().addGrant("grant-of-viewer-a", kRoom, " Studio Mac ");
        cloud->server->state().addGrant("grant-of-viewer-b", kRoom, "Zed’s Air");
        WebViewerServer::Services services; // the namespace's own interfaces
        services.viewerPage = [] { return kPage; };
        services.makeAdvert = [] { return std::make_unique<platform::SimBonjourAdvert>(); };
        services.hostName = [] { return std::string("studio"); };
        gateway = std::make_unique<WebViewerServer>(kPort, kRoom, services);
        gateway->start(std::nullopt);
        ASSERT_TRUE(gateway->listening());
    }

    Answer get(const char* from, const std::string& target)
    {
        const QByteArray bytes
            = test::askFrom(from, QHostAddress(QStringLiteral("127.0.0.1")), kPort, target);
        Answer a;
        a.status = bytes.left(bytes.indexOf("\r\n")).toStdString();
        const auto at = bytes.indexOf("\r\n\r\n");
        a.body = at < 0 ? std::string() : bytes.mid(at + 4).toStdString();
        std::optional<std::string> token;
        const auto json = nlohmann::json::parse(a.body, nullptr, false);
        if (json.is_object() && json.contains("token"))
            token = json["token"].get<std::string>();
        const auto script
            = QRegularExpression(QStringLiteral("token: \"([^\"]+)\"")).match(QString::fromStdString(a.body));
        if (script.hasMatch())
            token = script.captured(1).toStdString();
        if (token) {
            auto check = zadivur_server::verifyAccessToken(
                *token, { { "kovrakey", LanAuth::secret() } }, QDateTime::currentSecsSinceEpoch());
            EXPECT_TRUE(check.ok()) << check.reason;
            a.claims = check.claims;
        }
        return a;
    }

    test::TestNamespace space { interfaces() };
    test::CableSysfs sysfs { { "thunderbolt0" } };
    std::unique_ptr<test::CloudFixture> cloud;
    std::unique_ptr<WebViewerServer> gateway;
    const std::string ghA = cloud::sha256Hex("grant-of-viewer-a");
    const std::string ghB = cloud::sha256Hex("grant-of-viewer-b");
};

TEST_F(GatewayHostile, CableTokensGoOnlyToTheCableAndOnlyWithAGrant)
{
    const std::string room = std::string("room=") + kRoom;
    const std::string page = std::string("/viewer.html?cable=") + kRoom;
    const struct {
        const char* what;
        const char* from;
        std::string target;
        const char* status;
        std::optional<std::string> identity; // none: no token
    } rows[] = {
        { "a peer on a LAN bridge named bridge0", kBridgePeer, "/cable-token?" + room, "HTTP/1.1 404 Error",
            std::nullopt },
        { "the same peer with a good grant", kBridgePeer, "/cable-token?" + room + "&gh=" + ghA,
            "HTTP/1.1 404 Error", std::nullopt },
        { "the cable page from the bridge", kBridgePeer, page + "&gh=" + ghA, "HTTP/1.1 200 OK",
            std::nullopt },
        { "a peer on the cable without a grant", kCablePeer, "/cable-token?" + room, "HTTP/1.1 404 Error",
            std::nullopt },
        { "a peer on the cable with a grant the pairing service does not know", kCablePeer,
            "/cable-token?" + room + "&gh=" + std::string(64, 'e'), "HTTP/1.1 404 Error", std::nullopt },
        { "a malformed grant", kCablePeer, "/cable-token?" + room + "&gh=zz", "HTTP/1.1 404 Error",
            std::nullopt },
        { "the cable page on the cable without a grant", kCablePeer, page, "HTTP/1.1 200 OK", std::nullopt },
        { "a peer on the cable with its grant", kCablePeer, "/cable-token?" + room + "&gh=" + ghA,
            "HTTP/1.1 200 OK", "cable-viewer" },
        { "the cable page with its grant", kCablePeer, page + "&gh=" + ghA, "HTTP/1.1 200 OK",
            "cable-viewer" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Answer a = get(row.from, row.target);
        EXPECT_EQ(a.status, row.status) << a.body;
        EXPECT_EQ(a.claims ? std::optional(a.claims->identity) : std::nullopt, row.identity);
        if (a.claims) {
            EXPECT_EQ(a.claims->video.room, kRoom);
        }
    }
    // The bridge is a LAN like any other: a paired viewer there gets a LAN token.
    const Answer lan = get(kBridgePeer, "/lan-token?" + room + "&gh=" + ghA);
    ASSERT_TRUE(lan.claims) << lan.status << " " << lan.body;
    EXPECT_EQ(lan.claims->identity.rfind("lan-viewer-", 0), 0u) << lan.claims->identity;
}

TEST_F(GatewayHostile, RailSeatsGoOnlyToPeersBeyondTheTunnel)
{
    const std::string token = std::string("/rail-token?room=") + kRoom;
    const std::string page = std::string("/viewer.html?rail=") + kRoom;
    for (const auto& target : { token, page }) {
        SCOPED_TRACE(target);
        // A neighbour on the LAN numbered 10.77.0.*: no grant, so no seat.
        const Answer neighbour = get("10.77.0.9", target);
        EXPECT_FALSE(neighbour.claims) << neighbour.status << " " << neighbour.body;
        const Answer peer = get("10.77.0.200", target);
        ASSERT_TRUE(peer.claims) << peer.status << " " << peer.body;
        EXPECT_EQ(peer.claims->identity, "rail-viewer");
        EXPECT_NE(peer.body.find(R"(ws:\/\/10.77.0.5:7880)"), std::string::npos) << peer.body;
    }
    EXPECT_EQ(get("10.77.0.9", token).body, "not found");
}

TEST_F(GatewayHostile, EachLanAndWebViewerHasItsOwnIdentityNamedByItsDevice)
{
    const std::string base = std::string("/lan-token?room=") + kRoom + "&gh=";
    const Answer a1 = get(kBridgePeer, base + ghA + "&name=Front%20Desk");
    const Answer a2 = get(kBridgePeer, base + ghA);
    const Answer b = get(kBridgePeer, base + ghB + "&name=Front%20Desk");
    ASSERT_TRUE(a1.claims && a2.claims && b.claims)
        << a1.status << a1.body << " / " << a2.status << a2.body << " / " << b.status << b.body;
    const QRegularExpression shape(QStringLiteral("^lan-viewer-([0-9a-f]{8})-([0-9a-f]{8})$"));
    const auto m1 = shape.match(QString::fromStdString(a1.claims->identity));
    const auto m2 = shape.match(QString::fromStdString(a2.claims->identity));
    const auto mb = shape.match(QString::fromStdString(b.claims->identity));
    ASSERT_TRUE(m1.hasMatch() && m2.hasMatch() && mb.hasMatch())
        << a1.claims->identity << " " << a2.claims->identity << " " << b.claims->identity;
    // Two seats of one device share its part and differ by join; another device has its own.
    EXPECT_EQ(m1.captured(1), m2.captured(1));
    EXPECT_NE(m1.captured(2), m2.captured(2));
    EXPECT_NE(m1.captured(1), mb.captured(1));
    // The identity never carries the credential.
    EXPECT_EQ(ghA.find(m1.captured(1).toStdString()), std::string::npos);
    // The host lists each seat by the name its grant was made with, never the one the asker sends.
    EXPECT_EQ(a1.claims->name, "Studio Mac");
    EXPECT_EQ(a2.claims->name, "Studio Mac");
    EXPECT_EQ(b.claims->name, "Zed’s Air");

    // Each page the PIN opens is a viewer of its own.
    const Answer w1 = get(kBridgePeer, "/viewer.html?pin=" + gateway->pin());
    const Answer w2 = get("192.168.90.1", "/viewer.html?pin=" + gateway->pin());
    ASSERT_TRUE(w1.claims && w2.claims);
    const QRegularExpression web(QStringLiteral("^web-viewer-[0-9a-f]{8}$"));
    EXPECT_TRUE(web.match(QString::fromStdString(w1.claims->identity)).hasMatch()) << w1.claims->identity;
    EXPECT_NE(w1.claims->identity, w2.claims->identity);
}

TEST_F(GatewayHostile, NoLogLineCarriesAGrantHashARequestBrought)
{
    // A room value that carries a grant hash ("&gh=" inside it), a showing device likewise, and
    // a page that fails its check.
    const std::string injected = std::string(kRoom) + "%26gh%3D" + ghA;
    EXPECT_EQ(get(kBridgePeer, "/lan-token?room=" + injected + "&gh=" + ghB).status, "HTTP/1.1 404 Error");
    EXPECT_EQ(get(kBridgePeer, "/showing?device=x%26gh%3D" + ghA).body, R"({"showing":false})");
    EXPECT_EQ(get(kBridgePeer, std::string("/viewer.html?lan=") + kRoom + "&gh=" + std::string(64, 'e')).body,
        "not found");
    bool refusalLogged = false;
    for (const auto& line : DiagLog::shared().lines()) {
        refusalLogged = refusalLogged || line.find("is not ours") != std::string::npos;
        for (const std::string& secret : { ghA, ghB, std::string(64, 'e') })
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_TRUE(refusalLogged) << "the refusal of the room is still logged, redacted";
}

} // namespace
} // namespace kovra
