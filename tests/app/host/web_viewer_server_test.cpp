// The host gateway on a real loopback socket: exact answers per route, the PIN page and its
// attempt limit, silent and surplus connections, rebinding; the tokens it hands out are checked
// against the stand-in media server (a confirmed grant publishes its microphone and nothing else,
// a PIN or rail seat publishes nothing), LAN grants against the cloud stand-in.
#include "access_token.h"
#include "app/account/lan_auth.h"
#include "app/host/lan_grant.h"
#include "app/host/web_viewer_server.h"
#include "app/shell/diag_log.h"
#include "cloud_fixture.h"
#include "in_process_server.h"
#include "platform/defaults.h"
#include "signal_test_client.h"
#include "support/async_wait.h"
#include "support/cable_sysfs.h"
#include "support/free_port.h"
#include "tls_identity.h"

#include <QDateTime>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoom = "kovra-0a1b2c3d4e5f";

const std::string kPage = "<html><head><title>v</title></head><body>page →</body></html>";

LocalInterface iface(const char* name, const char* ip, const char* mask)
{
    return LocalInterface { name, std::string(name) + " (test)", PathMedium::wired, *platform::parseIpv4(ip),
        *platform::parseIpv4(mask) };
}

LocalInterface tunnel(const char* name, const char* ip, const char* mask)
{
    LocalInterface i = iface(name, ip, mask);
    i.pointToPoint = true;
    return i;
}

struct Answer {
    QByteArray bytes;
    bool closed = false;
    std::string status() const { return bytes.left(bytes.indexOf("\r\n")).toStdString(); }
    std::string body() const { return bytes.mid(bytes.indexOf("\r\n\r\n") + 4).toStdString(); }
};

class Gateway : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::InProcessServer::Options media;
        media.media = test::InProcessServer::Media::simulated;
        media.secret = secret;
        media.room = kRoom;
        mediaServer = std::make_unique<test::InProcessServer>(media);
        ASSERT_TRUE(mediaServer->start());

        WebViewerServer::Services services;
        services.interfaces = [] {
            return std::vector<LocalInterface> { iface("thunderbolt0", "127.0.0.1", "255.255.255.0"),
                iface("en0", "127.0.0.1", "255.0.0.0"), tunnel("wg0", "10.77.0.5", "255.255.255.0") };
        };
        // 127.0.0.5 stands for a rail peer, 127.1.0.9 for a peer outside every bridge subnet.
        services.remoteAddress = [](const QHostAddress& a) {
            const std::string n = normalizedPeerAddress(a);
            return n == "127.0.0.5" ? std::string("10.77.0.7") : n;
        };
        services.probe = [](std::string address, uint16_t port, std::string, int ms) {
            return PeerPath::probeOnceRaw(std::move(address), port, "", ms); // no bridge device here
        };
        services.noteMint
            = [](const std::string& identity, const std::string&) -> std::optional<std::string> {
            return identity.rfind("lan-viewer", 0) == 0 || identity.rfind("cable-viewer", 0) == 0
                ? std::optional<std::string>("5eat7a9000aa")
                : std::nullopt;
        };
        services.viewerPage = [this] { return page; };
        services.makeAdvert = [] { return std::make_unique<platform::SimBonjourAdvert>(); };
        services.hostName = [] { return std::string("studio"); };
        services.qaSeats = false; // the test switch off, whatever this run's environment says
        LanGrant::checkLimit().reset(); // each case's requesters start with fresh windows
        port = test::freeLoopbackPort();
        services_ = services;
        startGateway();
    }

    void startGateway()
    {
        gateway.reset();
        gateway = std::make_unique<WebViewerServer>(port, kRoom, services_);
        gateway->onLocalViewerSignal = [this](const std::string& reason) { viewerSignals.push_back(reason); };
        gateway->start(std::nullopt);
        ASSERT_TRUE(gateway->listening());
    }

    Answer exchange(const QByteArray& request, const char* from = "127.0.0.1")
    {
        QTcpSocket socket;
        socket.bind(QHostAddress(QString::fromLatin1(from)));
        socket.connectToHost(QHostAddress::LocalHost, port);
        EXPECT_TRUE(test::pumpUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 3s));
        socket.write(request);
        Answer a;
        test::pumpUntil(
            [&] {
                a.bytes += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            8s);
        a.bytes += socket.readAll();
        a.closed = socket.state() == QAbstractSocket::UnconnectedState;
        return a;
    }

    Answer get(const std::string& target, const char* from = "127.0.0.1")
    {
        return exchange(QByteArray::fromStdString("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"), from);
    }

    nlohmann::json json(const Answer& a) { return nlohmann::json::parse(a.body(), nullptr, false); }

    zadivur_server::AccessClaims claims(const std::string& token)
    {
        auto check = zadivur_server::verifyAccessToken(
            token, { { "kovrakey", secret } }, QDateTime::currentSecsSinceEpoch());
        EXPECT_TRUE(check.ok()) << check.reason;
        return check.claims;
    }

    // Joins the media server with the token: admitted, and refused when it tries to publish.
    void expectJoinsWithoutPublishing(const std::string& token)
    {
        test::SignalTestClient client;
        ASSERT_TRUE(client.open(test::legacyUrl(mediaServer->port()), token));
        auto join = client.nextOfKind(zadivur::SignalResponse::kJoin, 5000);
        ASSERT_TRUE(join);
        EXPECT_EQ(join->join().room().name(), kRoom);
        EXPECT_FALSE(join->join().participant().permission().can_publish());
        zadivur::SignalRequest add;
        add.mutable_add_track()->set_cid("cam");
        add.mutable_add_track()->set_type(zadivur::VIDEO);
        add.mutable_add_track()->set_source(zadivur::SCREEN_SHARE);
        client.send(add);
        auto refusal = client.nextOfKind(zadivur::SignalResponse::kRequestResponse, 3000);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->request_response().reason(), zadivur::RequestResponse::NOT_ALLOWED);
    }

    // Joins the media server with the token: its microphone is published; a screen or a camera
    // from the same token is refused.
    void expectPublishesOnlyItsMicrophone(const std::string& token)
    {
        test::SignalTestClient client;
        ASSERT_TRUE(client.open(test::legacyUrl(mediaServer->port()), token));
        auto join = client.nextOfKind(zadivur::SignalResponse::kJoin, 5000);
        ASSERT_TRUE(join);
        const auto& permission = join->join().participant().permission();
        EXPECT_TRUE(permission.can_publish());
        ASSERT_EQ(permission.can_publish_sources_size(), 1);
        EXPECT_EQ(permission.can_publish_sources(0), zadivur::MICROPHONE);
        const auto track = [](const std::string& cid, zadivur::TrackType type, zadivur::TrackSource source) {
            zadivur::SignalRequest add;
            add.mutable_add_track()->set_cid(cid);
            add.mutable_add_track()->set_name(cid);
            add.mutable_add_track()->set_type(type);
            add.mutable_add_track()->set_source(source);
            return add;
        };
        for (const auto source : { zadivur::SCREEN_SHARE, zadivur::CAMERA }) {
            SCOPED_TRACE(zadivur::TrackSource_Name(source));
            client.send(track("video", zadivur::VIDEO, source));
            auto refusal = client.nextOfKind(zadivur::SignalResponse::kRequestResponse, 3000);
            ASSERT_TRUE(refusal);
            EXPECT_EQ(refusal->request_response().reason(), zadivur::RequestResponse::NOT_ALLOWED);
        }
        client.send(track("mic", zadivur::AUDIO, zadivur::MICROPHONE));
        auto published = client.nextOfKind(zadivur::SignalResponse::kTrackPublished, 3000);
        ASSERT_TRUE(published);
        EXPECT_EQ(published->track_published().cid(), "mic");
    }

    // The token of the auto-join script in a served page.
    static std::string pageToken(const std::string& body)
    {
        const std::string marker = "token: \"";
        const auto at = body.find(marker);
        if (at == std::string::npos)
            return {};
        return body.substr(at + marker.size(), body.find('"', at + marker.size()) - at - marker.size());
    }

    test::CableSysfs cableSysfs { { "thunderbolt0" } }; // the cable by its driver
    test::CloudFixture cloudStandIn;
    cloud::CloudServer* cloudServer = cloudStandIn.server.get();
    const std::string secret = LanAuth::secret(); // of the temporary home: what the gateway signs with
    std::unique_ptr<test::InProcessServer> mediaServer;
    WebViewerServer::Services services_;
    std::unique_ptr<WebViewerServer> gateway;
    std::optional<std::string> page = kPage;
    std::vector<std::string> viewerSignals;
    uint16_t port = 0;
};

TEST_F(Gateway, RoutesAnswerExactly)
{
    struct Case {
        QByteArray request;
        std::string status; // empty: dropped without an answer
        std::string body;
    };
    const std::string pad(9000, 'a');
    const Case cases[] = {
        { "GET /nowhere HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Error", "not found" },
        { "GET /viewer.html/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Error", "not found" },
        { "GET /Viewer.html HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Error", "not found" },
        { "DELETE /viewer.html?pin=000000x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", kPage },
        { "GET /%zz HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", kPage }, // does not parse: served as "/"
        { "GET /showing?device=kovra-x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", R"({"showing":false})" },
        { "GET /rail-token?room=kovra-0a1b2c3d4e5f HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Error", "not found" },
        { "GET /cable-token?room=other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Error", "not found" },
        { "GET /lan-token HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Error", "not found" }, { "GET\r\n\r\n", "", "" },
        { QByteArray::fromStdString("GET /viewer.html?p=" + pad + " HTTP/1.1\r\n\r\n"), "",
            "" }, // no line end in 8 KiB
    };
    for (const auto& c : cases) {
        const Answer a = exchange(c.request);
        EXPECT_TRUE(a.closed) << c.request.left(60).toStdString();
        EXPECT_EQ(a.status(), c.status) << c.request.left(60).toStdString();
        if (!c.status.empty()) {
            EXPECT_EQ(a.body(), c.body) << c.request.left(60).toStdString();
        }
    }
    const Answer plain = get("/");
    EXPECT_EQ(plain.bytes.toStdString(),
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
            + std::to_string(kPage.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
            + kPage);
    page.reset();
    EXPECT_EQ(get("/viewer.html").body(), "viewer.html missing");
    EXPECT_TRUE(viewerSignals.empty());
}

TEST_F(Gateway, PinPageMintsAndGuessingIsCutOff)
{
    const std::string pin = gateway->pin();
    ASSERT_EQ(pin.size(), 6u);
    const Answer ok = get("/viewer.html?pin=" + pin);
    ASSERT_EQ(ok.status(), "HTTP/1.1 200 OK");
    const std::string body = ok.body();
    EXPECT_NE(body.find(R"(ws: "ws:\/\/10.77.0.5:7880")"), std::string::npos); // the first private address
    const std::string token = pageToken(body);
    ASSERT_FALSE(token.empty()) << body;
    EXPECT_EQ(claims(token).identity.rfind("web-viewer-", 0), 0u) << claims(token).identity;
    expectJoinsWithoutPublishing(token);
    EXPECT_EQ(viewerSignals, std::vector<std::string> { "webviewer /viewer.html pin ok" });

    const std::string wrong = pin == "000000" ? "000001" : "000000";
    EXPECT_EQ(get("/viewer.html?pin=" + wrong).body(), kPage);
    EXPECT_EQ(get("/viewer.html?pin=" + pin + "0").body(), kPage);
    for (int i = 0; i < 7; ++i)
        get("/viewer.html?pin=" + wrong, "127.0.1.2");
    // Ten tries from one address in a minute: the right PIN no longer opens the page from there.
    for (int i = 0; i < 7; ++i)
        get("/viewer.html?pin=" + wrong);
    EXPECT_EQ(get("/viewer.html?pin=" + pin).body(), kPage);
    EXPECT_NE(get("/viewer.html?pin=" + pin, "127.0.2.3").body().find("__kovraAuto"), std::string::npos);
    for (const auto& line : DiagLog::shared().lines())
        EXPECT_EQ(line.find(pin), std::string::npos) << line;
}

TEST_F(Gateway, RailTokenForRailPeersOnly)
{
    const Answer a
        = get(std::string("/rail-token?room=") + kRoom + "&name=%20%20Studio%20Mac%20", "127.0.0.5");
    ASSERT_EQ(a.status(), "HTTP/1.1 200 OK");
    EXPECT_NE(a.bytes.indexOf("Content-Type: application/json; charset=utf-8\r\n"), -1);
    const std::string body = a.body();
    EXPECT_EQ(body.rfind(R"({"url":"ws:\/\/10.77.0.5:7880","token":")", 0), 0u) << body;
    const auto answer = json(a);
    const auto c = claims(answer["token"].get<std::string>());
    EXPECT_EQ(c.identity, "rail-viewer");
    EXPECT_EQ(c.name, "Studio Mac");
    EXPECT_EQ(c.video.room, kRoom);
    expectJoinsWithoutPublishing(answer["token"].get<std::string>());
    EXPECT_EQ(get("/rail-token?room=other", "127.0.0.5").status(), "HTTP/1.1 404 Error");
    // The rail page; the same ask from outside the rail gets the plain page.
    EXPECT_NE(get(std::string("/viewer.html?rail=") + kRoom, "127.0.0.5")
                  .body()
                  .find(R"(ws: "ws:\/\/10.77.0.5:7880")"),
        std::string::npos);
    EXPECT_EQ(get(std::string("/viewer.html?rail=") + kRoom, "127.0.0.2").body(), kPage);
}

// A rail peer comes through the tunnel. A LAN that happens to be numbered 10.77.0.* holds its
// neighbours directly: they get no grant-free rail seat, whether or not the tunnel is up.
TEST_F(Gateway, RailSeatsRefuseNeighboursOnALanNumberedLikeTheRail)
{
    struct Case {
        const char* what;
        std::vector<LocalInterface> interfaces;
        bool served;
    };
    const std::vector<Case> cases {
        { "LAN 10.77.0.0/24, no tunnel", { iface("eth0", "10.77.0.20", "255.255.255.0") }, false },
        { "LAN 10.0.0.0/8 beside a /32 tunnel",
            { iface("eth0", "10.77.0.20", "255.0.0.0"), tunnel("kovra-rail", "10.77.0.5", "255.255.255.255") },
            false },
        { "/32 tunnel beside a home LAN",
            { iface("eth0", "192.168.1.20", "255.255.255.0"),
                tunnel("kovra-rail", "10.77.0.5", "255.255.255.255") },
            true },
        { "/24 tunnel", { tunnel("wg0", "10.77.0.5", "255.255.255.0") }, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        services_.interfaces = [interfaces = c.interfaces] { return interfaces; };
        startGateway();
        const Answer token = get(std::string("/rail-token?room=") + kRoom, "127.0.0.5");
        const Answer page = get(std::string("/viewer.html?rail=") + kRoom, "127.0.0.5");
        if (c.served) {
            EXPECT_EQ(token.status(), "HTTP/1.1 200 OK");
            EXPECT_EQ(claims(json(token)["token"].get<std::string>()).identity, "rail-viewer");
            EXPECT_NE(page.body().find("__kovraAuto"), std::string::npos);
        } else {
            EXPECT_EQ(token.status(), "HTTP/1.1 404 Error");
            EXPECT_EQ(token.body(), "not found");
            EXPECT_EQ(page.body(), kPage);
        }
    }
}

TEST_F(Gateway, LanTokenNeedsAGrantTheCloudConfirms)
{
    const std::string grant = "grant-for-this-viewer";
    cloudServer->state().addGrant(grant, kRoom);
    const std::string gh = cloud::sha256Hex(grant);
    const Answer a
        = get(std::string("/lan-token?room=") + kRoom + "&gh=" + gh + "&intent=manual", "127.0.0.2");
    ASSERT_EQ(a.status(), "HTTP/1.1 200 OK") << a.body();
    const auto answer = json(a);
    EXPECT_EQ(answer["url"], "ws://127.0.0.1:7880");
    const auto c = claims(answer["token"].get<std::string>());
    EXPECT_EQ(c.identity.rfind("lan-viewer-", 0), 0u) << c.identity;
    const auto metadata = nlohmann::json::parse(c.metadata);
    EXPECT_EQ(metadata["kovra.join"], "manual");
    EXPECT_EQ(metadata["kovra.seat"], "5eat7a9000aa");
    // A confirmed grant lends the viewer's microphone, and nothing else.
    expectPublishesOnlyItsMicrophone(answer["token"].get<std::string>());

    // The LAN page: the same grant opens it with the script; another grant gets 404.
    const Answer lanPage = get(std::string("/viewer.html?lan=") + kRoom + "&gh=" + gh, "127.0.0.7");
    EXPECT_NE(lanPage.body().find(R"(ws: "ws:\/\/127.0.0.1:7880")"), std::string::npos);
    expectPublishesOnlyItsMicrophone(pageToken(lanPage.body()));
    EXPECT_EQ(
        get(std::string("/viewer.html?lan=") + kRoom + "&gh=" + std::string(64, 'e'), "127.0.0.7").body(),
        "not found");
    EXPECT_EQ(
        get(std::string("/lan-token?room=") + kRoom + "&gh=" + std::string(64, 'f'), "127.0.0.4").status(),
        "HTTP/1.1 404 Error");
    EXPECT_EQ(
        get(std::string("/lan-token?room=") + kRoom + "&gh=xyz", "127.0.0.4").status(), "HTTP/1.1 404 Error");
    // The grant check is limited per requester: 127.0.0.6 makes ten checks, then even a good grant fails.
    for (int i = 0; i < 10; ++i)
        get(std::string("/lan-token?room=") + kRoom + "&gh=" + gh, "127.0.0.6");
    EXPECT_EQ(get(std::string("/lan-token?room=") + kRoom + "&gh=" + gh, "127.0.0.6").status(),
        "HTTP/1.1 404 Error");
    // The pairing service's access log keeps no query strings.
    for (const auto& line : cloudServer->accessLog())
        EXPECT_EQ(line.find('?'), std::string::npos) << line;
}

// A LAN seat is named by its grant: two grants that send the same "qa" tag and a "name" of their
// choosing get identities of their own grants and the names their grants were made with; the tag
// names a seat only under the test switch.
TEST_F(Gateway, LanSeatIdentityAndNameComeFromTheGrant)
{
    cloudServer->state().addGrant("grant-of-ana", kRoom, "Ana's MacBook");
    cloudServer->state().addGrant("grant-of-bo", kRoom, "Bo's iMac");
    cloudServer->state().addGrant("grant-unnamed", kRoom);
    const auto mintFor = [&](const std::string& grant, const char* from, const std::string& extra) {
        const Answer a
            = get(std::string("/lan-token?room=") + kRoom + "&gh=" + cloud::sha256Hex(grant) + extra, from);
        EXPECT_EQ(a.status(), "HTTP/1.1 200 OK") << a.body();
        return claims(json(a)["token"].get<std::string>());
    };
    const std::string asked = "&qa=run7&name=Front%20Desk";
    const auto ana = mintFor("grant-of-ana", "127.0.0.2", asked);
    const auto bo = mintFor("grant-of-bo", "127.0.0.3", asked);
    const auto anaAgain = mintFor("grant-of-ana", "127.0.0.2", "");
    const auto unnamed = mintFor("grant-unnamed", "127.0.0.4", asked);
    for (const auto* c : { &ana, &bo, &anaAgain, &unnamed })
        EXPECT_TRUE(c->identity.starts_with("lan-viewer-")) << c->identity;
    EXPECT_NE(ana.identity, bo.identity);
    // One device, two joins: the device part is the grant's, the join tag each join's own.
    EXPECT_EQ(ana.identity.substr(0, 19), anaAgain.identity.substr(0, 19));
    EXPECT_NE(ana.identity.substr(0, 19), bo.identity.substr(0, 19));
    EXPECT_EQ(ana.name, "Ana's MacBook");
    EXPECT_EQ(bo.name, "Bo's iMac");
    EXPECT_EQ(anaAgain.name, "Ana's MacBook");
    EXPECT_EQ(unnamed.name, unnamed.identity); // no name of its own, never the asker's
    // The LAN page names its seat the same way.
    const Answer page = get(std::string("/viewer.html?lan=") + kRoom
            + "&gh=" + cloud::sha256Hex("grant-of-bo") + "&name=Front%20Desk",
        "127.0.0.7");
    const std::string body = page.body();
    const auto at = body.find("token: \"");
    ASSERT_NE(at, std::string::npos) << body;
    const auto end = body.find('"', at + 8);
    EXPECT_EQ(claims(body.substr(at + 8, end - at - 8)).name, "Bo's iMac");

    // Under the test switch the tag names the seat.
    services_.qaSeats = true;
    startGateway();
    EXPECT_EQ(mintFor("grant-of-bo", "127.0.0.8", asked).identity, "qa-lan-viewer-run7");
}

TEST_F(Gateway, LanTokenRefusedWhenTheLanServerCannotServe)
{
    cloudServer->state().addGrant("g", kRoom);
    gateway->lanLegServable = []() -> QCoro::Task<std::pair<bool, std::string>> {
        co_return std::pair<bool, std::string>(false, "the LAN toggle is off");
    };
    EXPECT_EQ(
        get(std::string("/lan-token?room=") + kRoom + "&gh=" + cloud::sha256Hex("g"), "127.0.0.2").status(),
        "HTTP/1.1 404 Error");
    EXPECT_EQ(viewerSignals, std::vector<std::string> { "webviewer /lan-token mint" });
}

TEST_F(Gateway, CableTokenProbesTheCableServerFirst)
{
    std::vector<std::string> cableSignals;
    gateway->onCableViewerSignal = [&](const std::string& ip) { cableSignals.push_back(ip); };
    gateway->cableServerPortForProbe = mediaServer->port();
    cloudServer->state().addGrant("grant-of-the-cable-viewer", kRoom);
    const std::string gh = cloud::sha256Hex("grant-of-the-cable-viewer");
    const std::string target = std::string("/cable-token?room=") + kRoom + "&gh=" + gh;

    gateway->setCableLegLive(false);
    Answer a = get(target, "127.0.0.2");
    EXPECT_EQ(a.status(), "HTTP/1.1 503 Error");
    EXPECT_EQ(a.body(), "cable publisher not in its room");

    gateway->setCableLegLive(true);
    a = get(target + "&intent=manual", "127.0.0.2");
    ASSERT_EQ(a.status(), "HTTP/1.1 200 OK");
    EXPECT_EQ(json(a)["url"], "ws://127.0.0.1:7890");
    const auto c = claims(json(a)["token"].get<std::string>());
    EXPECT_EQ(c.identity, "cable-viewer");
    EXPECT_EQ(nlohmann::json::parse(c.metadata)["kovra.seat"], "5eat7a9000aa");
    expectPublishesOnlyItsMicrophone(json(a)["token"].get<std::string>());
    EXPECT_EQ(cableSignals, (std::vector<std::string> { "127.0.0.1", "127.0.0.1" }));

    // The cable page needs no probe; from outside every bridge subnet it falls through to the plain page.
    const std::string cablePage
        = get(std::string("/viewer.html?cable=") + kRoom + "&gh=" + gh, "127.0.0.2").body();
    EXPECT_NE(cablePage.find(R"(ws: "ws:\/\/127.0.0.1:7890")"), std::string::npos);
    expectPublishesOnlyItsMicrophone(pageToken(cablePage));
    EXPECT_EQ(get(std::string("/viewer.html?cable=") + kRoom + "&gh=" + gh, "127.1.0.9").body(), kPage);
    // A cold cable server: the refusal comes before the viewer's 2.5 s wait ends.
    gateway->cableServerPortForProbe = test::freeLoopbackPort();
    const auto started = std::chrono::steady_clock::now();
    a = get(target, "127.0.0.2");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    EXPECT_EQ(a.body(), "cable server not answering");
    // Outside every bridge subnet: not a cable viewer.
    EXPECT_EQ(get(target, "127.1.0.9").status(), "HTTP/1.1 404 Error");
}

TEST_F(Gateway, SilentAndSurplusConnectionsAreClosed)
{
    gateway->setFirstByteTime(300ms);
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < WebViewerServer::kMaxConnections + 8; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, port);
    }
    EXPECT_TRUE(
        test::pumpUntil([&] { return gateway->openConnections() == WebViewerServer::kMaxConnections; }, 3s));
    EXPECT_EQ(get("/showing").body(), R"({"showing":false})");
    EXPECT_TRUE(test::pumpUntil([&] { return gateway->openConnections() == 0; }, 5s));
}

TEST_F(Gateway, RebindKeepsThePublishedPin)
{
    const std::string pin = gateway->pin();
    auto* advert = dynamic_cast<platform::SimBonjourAdvert*>(gateway->advert());
    ASSERT_TRUE(advert);
    EXPECT_EQ(advert->name, "studio (Kovra web)");
    EXPECT_EQ(advert->type, "_http._tcp.");
    // The host's own advert names its device id, by which a viewer's browser matches the listing.
    auto* host = dynamic_cast<platform::SimBonjourAdvert*>(gateway->hostAdvert());
    ASSERT_TRUE(host);
    EXPECT_TRUE(host->published());
    EXPECT_EQ(host->type, "_kovramymac._tcp.");
    EXPECT_EQ(host->name, "studio");
    EXPECT_EQ(host->txt,
        (std::map<std::string, std::string> {
            { "id", deviceCredentialsSource()().deviceId }, { "name", "studio" } }));
    gateway->start(std::string("192.168.1.20")); // already listening: nothing changes
    EXPECT_EQ(gateway->pin(), pin);
    gateway->simulateListenerFailure("test failure");
    EXPECT_EQ(gateway->rebindAttempts(), 1);
    EXPECT_TRUE(test::pumpUntil([&] { return gateway->listening() && gateway->rebindAttempts() == 0; }, 5s));
    EXPECT_EQ(gateway->pin(), pin);
    EXPECT_NE(get("/viewer.html?pin=" + pin).body().find("__kovraAuto"), std::string::npos);
}

TEST(GatewayShowing, ReleaseClosesAnIdleWindowOrSaysYes)
{
    struct Case {
        const char* target;
        bool windowCloses;
        std::string body;
        int releases;
    };
    const Case cases[] = {
        { "/showing?device=kovra-other", false, R"({"showing":false})", 0 },
        { "/showing?device=d1", false, R"({"showing":true})", 0 },
        { "/showing?device=d1&release=0", true, R"({"showing":true})", 0 },
        { "/showing?device=d1&release=1", true, R"({"showing":false})", 1 },
        { "/showing?device=d1&release=1", false, R"({"showing":true})", 1 },
    };
    for (const auto& c : cases) {
        bool open = true;
        int releases = 0;
        std::optional<double> idleSeen;
        WebViewerServer::Services services;
        services.isShowing = [&](const std::string& device) { return device == "d1" && open; };
        services.idleSeconds = [] { return 42.0; };
        services.releaseAbandoned = [&](const std::string&, std::optional<double> idle, const std::string&) {
            ++releases;
            idleSeen = idle;
            if (c.windowCloses)
                QTimer::singleShot(60, [&] { open = false; });
            return 1;
        };
        services.makeAdvert = [] { return std::make_unique<platform::SimBonjourAdvert>(); };
        const uint16_t port = test::freeLoopbackPort();
        WebViewerServer gateway(port, "kovra-d1", services);
        gateway.start(std::nullopt);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.write(QByteArray("GET ") + c.target + " HTTP/1.1\r\n\r\n");
        QByteArray bytes;
        test::pumpUntil(
            [&] {
                bytes += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            5s);
        EXPECT_EQ(bytes.mid(bytes.indexOf("\r\n\r\n") + 4).toStdString(), c.body) << c.target;
        EXPECT_EQ(releases, c.releases) << c.target;
        if (releases) {
            EXPECT_EQ(idleSeen, 42.0);
        }
    }
}

TEST(PeerPath, ProbeBoundToLoopback)
{
    QTcpServer listening;
    ASSERT_TRUE(listening.listen(QHostAddress::LocalHost, 0));
    const auto answered = test::await(PeerPath::probeOnceRaw("127.0.0.1", listening.serverPort(), "lo", 300));
    EXPECT_TRUE(answered.rttMs) << answered.why;
    EXPECT_EQ(answered.why.rfind("answered in ", 0), 0u);
    const auto refused = test::await(PeerPath::probeOnceRaw("127.0.0.1", test::freeLoopbackPort(), "", 300));
    EXPECT_FALSE(refused.rttMs);
    EXPECT_NE(refused.why.find("ECONNREFUSED"), std::string::npos) << refused.why;
    EXPECT_FALSE(test::await(PeerPath::probeOnceRaw("::1", 1, "", 300)).rttMs);
}

} // namespace
} // namespace kovra
