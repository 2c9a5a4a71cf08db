// The cloud stand-in on loopback (plain HTTP here; the app's tests reach it over TLS): its routes
// and refusals, relay tokens the media stand-in accepts, held nudges, the wake and roster lines,
// the state file and an access log without queries.
#include "access_token.h"
#include "app/account/device_codes.h"
#include "cloud_service.h"
#include "signal_test_client.h"
#include "support/async_wait.h"

#include <QDateTime>
#include <QFile>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QWebSocket>
#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <sys/stat.h>
#include <tuple>

namespace kovra::cloud {
namespace {

using namespace std::chrono_literals;

class Cloud : public CloudService { };

TEST_F(Cloud, RefusesWhatItShould)
{
    struct Case {
        std::string path, body, headers;
        bool bearer;
        int status;
    };
    const Case cases[] = {
        { "/token", R"({"room":"kovra-d1","role":"viewer","identity":"v"})", "", false, 401 },
        { "/token", "{not json", "", true, 400 },
        { "/token", R"({"room":"kovra-d1","role":"admin","identity":"v"})", "", true, 400 },
        { "/token", R"({"room":"kovra-d1","role":"publisher","identity":"h"})", "", true, 403 },
        { "/token", R"({"room":"kovra-d1","role":"publisher","identity":"h","installKey":"k2"})", "", true,
            403 },
        { "/token", R"({"room":["x"],"role":"viewer","identity":"v"})", "", true, 400 },
        // A viewer naming itself as a host leg would have its packets read as the host's.
        { "/token", R"({"room":"kovra-d1","role":"viewer","identity":"mac-host-x"})", "", true, 403 },
        { "/register", R"({"deviceId":"d1","installKey":"stolen"})", "", true, 403 },
        { "/device/nudge/result", R"({"deviceId":"d1","installKey":"k1","id":"nope","ok":true})", "", true,
            404 },
        { "/room/drop", R"({"room":"kovra-d1","identity":"v","installKey":"k2"})", "", true, 403 },
        { "/device/nudge", R"({"deviceId":"d1","action":"ping"})", "X-Kovra-Account: guess\r\n", true, 401 },
        { "/helplink", R"({"ttlMin":15})", "", false, 401 },
        { "/helplink", R"({"ttlMin":"15"})", "", true, 400 },
        { "/helplink", R"({"ttlMin":100000})", "", true, 400 },
        { "/nowhere?secret=1", "{}", "", true, 404 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(post(c.path, c.body, c.headers, c.bearer).status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(test::rawHttp(server->port(), "GET /token HTTP/1.1\r\nHost: x\r\n\r\n").mid(9, 3), "405");
    // An unknown help link is not opened, and its page is gone.
    const QByteArray status
        = test::rawHttp(server->port(), "GET /helpstatus?c=nope HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status.mid(9, 3), "404");
    EXPECT_TRUE(status.endsWith(R"({"redeemed":false})"));
    EXPECT_EQ(test::rawHttp(server->port(), "GET /h/nope HTTP/1.1\r\nHost: x\r\n\r\n").mid(9, 3), "410");
    EXPECT_FALSE(server->markHelpLinkOpened("nope"));
    // The access log keeps method, path and status only.
    for (const auto& entry : server->accessLog()) {
        EXPECT_EQ(entry.find('?'), std::string::npos) << entry;
        EXPECT_EQ(entry.find("k1"), std::string::npos) << entry;
    }
}

// The web viewer's session page: the configured file as it stands, whatever the query holds (the
// page reads its relay address and token itself); none configured, none served; only GET.
TEST_F(Cloud, ServesTheSessionPageAsConnect)
{
    const auto get = [this](const std::string& target) {
        return test::rawHttp(
            server->port(), QByteArray::fromStdString("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    };
    EXPECT_EQ(get("/connect?url=ws%3A%2F%2Fr&token=t").mid(9, 3), "404");

    QFile page(dir.path() + "/viewer.html");
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write("<!doctype html><title>session</title>");
    page.close();
    CloudSettings settings;
    settings.bearer = kBearer;
    settings.webViewerPage = page.fileName().toStdString();
    server = std::make_unique<CloudServer>(settings, statePath());
    ASSERT_TRUE(server->listenPlain(QHostAddress::LocalHost, 0));
    const QByteArray reply = get("/connect?url=ws%3A%2F%2Fr&room=kovra-d1&token=secret-token");
    EXPECT_EQ(reply.mid(9, 3), "200");
    EXPECT_TRUE(reply.contains("text/html"));
    EXPECT_TRUE(reply.endsWith("<!doctype html><title>session</title>"));
    EXPECT_FALSE(reply.contains("secret-token"));
    EXPECT_EQ(post("/connect", "{}").status, 405);
    EXPECT_EQ(get("/connect/../state.json").mid(9, 3), "404");
    for (const auto& entry : server->accessLog())
        EXPECT_EQ(entry.find("secret-token"), std::string::npos) << entry;
}

TEST_F(Cloud, RelayTokensAreHs256ForTheRoom)
{
    const auto host = post(
        "/token", R"({"room":"kovra-d1","role":"publisher","identity":"mac-host-1","installKey":"k1"})");
    ASSERT_EQ(host.status, 200);
    EXPECT_EQ(host.body["url"], "wss://relay.test");
    EXPECT_FALSE(host.body.contains("iceServers")); // none configured
    const auto viewer = post("/token", R"({"room":"kovra-d1","role":"viewer","identity":"v1","ice":true})");
    ASSERT_EQ(viewer.status, 200);
    const zadivur_server::KeySet keys { { "kovrakey", "relay-secret" } };
    const auto now = QDateTime::currentSecsSinceEpoch();
    const auto h = zadivur_server::verifyAccessToken(host.body["token"].get<std::string>(), keys, now);
    const auto v = zadivur_server::verifyAccessToken(viewer.body["token"].get<std::string>(), keys, now);
    ASSERT_TRUE(h.ok() && v.ok());
    EXPECT_TRUE(h.claims.video.canPublish);
    EXPECT_FALSE(v.claims.video.canPublish);
    EXPECT_EQ(v.claims.video.room, "kovra-d1");
    EXPECT_TRUE(v.claims.video.roomJoin);
}

// A relay viewer that presents a grant open for the room may lend its microphone and publish
// nothing else; a grant for another room, or none, gives a token that only watches.
TEST_F(Cloud, AGrantedRelayViewerMayPublishItsMicrophoneOnly)
{
    server->state().addGrant("g-mic", "kovra-d1");
    server->state().addGrant("g-other", "kovra-d2");
    const zadivur_server::KeySet keys { { "kovrakey", "relay-secret" } };
    struct Case {
        const char* what;
        std::string gh;
        bool publishes;
    };
    const Case cases[] = {
        { "the room's grant", sha256Hex("g-mic"), true },
        { "the room's grant in capitals", QString::fromStdString(sha256Hex("g-mic")).toUpper().toStdString(),
            true },
        { "another room's grant", sha256Hex("g-other"), false },
        { "an unknown grant", std::string(64, 'a'), false },
        { "no grant", "", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::json body { { "room", "kovra-d1" }, { "role", "viewer" }, { "identity", "v1" } };
        if (!c.gh.empty())
            body["gh"] = c.gh;
        const auto viewer = post("/token", body.dump());
        ASSERT_EQ(viewer.status, 200);
        const auto v = zadivur_server::verifyAccessToken(
            viewer.body["token"].get<std::string>(), keys, QDateTime::currentSecsSinceEpoch());
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v.claims.video.canPublish, c.publishes);
        EXPECT_EQ(
            v.claims.video.canPublishSources, c.publishes ? std::vector<int> { 2 } : std::vector<int> {});
    }
}

// Pairing by code end to end at the service, and the viewer routes' refusals: the host side proves
// itself by its install key, the legacy listing lists nothing, labels need a known account.
TEST_F(Cloud, PairingByCodeAndViewerRoutes)
{
    server->offerPairingCode("ABC2DE", "d1");
    EXPECT_EQ(post("/pair/request-code", R"({"code":"ZZZZZZ","name":"Laptop"})").status, 404);
    const auto asked = post("/pair/request-code", R"({"code":"ABC2DE","name":"Laptop"})");
    ASSERT_EQ(asked.status, 200);
    const std::string rid = asked.body["rid"];
    EXPECT_EQ(get("/pair/poll?deviceId=d1&rid=" + rid).body["status"], "waiting");
    EXPECT_EQ(get("/pair/requests?deviceId=d1&installKey=guess", false).status, 403);
    const auto waiting = get("/pair/requests?deviceId=d1&installKey=k1", false);
    ASSERT_EQ(waiting.status, 200);
    EXPECT_EQ(waiting.body["requests"][0]["name"], "Laptop");
    const std::string approve
        = R"({"deviceId":"d1","installKey":"KEY","rid":")" + rid + R"(","approve":true})";
    EXPECT_EQ(
        post("/pair/approve", std::regex_replace(approve, std::regex("KEY"), "guess"), "", false).status,
        403);
    EXPECT_EQ(
        post("/pair/approve", std::regex_replace(approve, std::regex("KEY"), "k1"), "", false).status, 200);
    const auto approved = get("/pair/poll?deviceId=d1&rid=" + rid);
    ASSERT_EQ(approved.body["status"], "approved");
    EXPECT_EQ(approved.body["device"]["room"], "kovra-d1");
    const std::string grant = approved.body["grant"];

    // The grant lists its host; the legacy listing lists nothing; labels need a known account.
    const auto byGrant = post("/devices", nlohmann::json { { "grants", { grant, "unknown" } } }.dump());
    ASSERT_EQ(byGrant.body["devices"].size(), 1u);
    EXPECT_EQ(byGrant.body["devices"][0]["deviceId"], "d1");
    EXPECT_TRUE(get("/devices?user=velko").body["devices"].empty());
    EXPECT_EQ(get("/devices?user=velko", false).status, 401);
    EXPECT_EQ(post("/device/label", R"({"deviceId":"d1","label":"Den"})").status, 401);
    server->state().addAccountToken("acct");
    EXPECT_EQ(
        post("/device/label", R"({"deviceId":"d1","label":"Den"})", "X-Kovra-Account: acct\r\n").status, 200);
    EXPECT_EQ(server->state().device("d1")->label, "Den");
}

// The viewer withdraws its waiting request: the host no longer lists it, and an Allow after
// that admits nobody (no grant comes of it).
TEST_F(Cloud, AWithdrawnRequestLeavesTheHostAndAnAllowAfterItAdmitsNobody)
{
    server->offerPairingCode("ABC2DE", "d1");
    const auto asked = post("/pair/request-code", R"({"code":"ABC2DE","name":"Laptop"})");
    ASSERT_EQ(asked.status, 200);
    const std::string rid = asked.body["rid"];
    EXPECT_EQ(post("/pair/cancel", R"({"deviceId":"d2","rid":")" + rid + R"("})").status, 404);
    EXPECT_EQ(post("/pair/cancel", R"({"deviceId":"d1","rid":")" + rid + R"("})", "", false).status, 401);
    EXPECT_EQ(post("/pair/cancel", R"({"deviceId":"d1","rid":")" + rid + R"("})").status, 200);
    EXPECT_EQ(post("/pair/cancel", R"({"deviceId":"d1","rid":")" + rid + R"("})").status, 404);
    EXPECT_TRUE(get("/pair/requests?deviceId=d1&installKey=k1", false).body["requests"].empty());
    EXPECT_EQ(post("/pair/approve", R"({"deviceId":"d1","installKey":"k1","rid":")" + rid + R"(","approve":true})",
                  "", false)
                  .status,
        404);
    const auto poll = get("/pair/poll?deviceId=d1&rid=" + rid);
    EXPECT_EQ(poll.body["status"], "cancelled");
    EXPECT_FALSE(poll.body.contains("grant"));
}

// A registered device is found by the code its id derives to, as typed (dash, case); the offered
// code of the test above is not needed. Approval stays the host's unless the service approves.
class CloudApproving : public CloudService {
    void adjust(CloudSettings& settings) override { settings.approvePairings = true; }
};

TEST_F(Cloud, ADeviceIsFoundByTheCodeItsIdDerivesTo)
{
    const std::string code = account::DeviceIdentity::pairingCode("d1");
    std::string typed = code;
    for (char& c : typed)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& sent : { code, typed }) {
        const auto asked
            = post("/pair/request-code", nlohmann::json { { "code", sent }, { "name", "Laptop" } }.dump());
        ASSERT_EQ(asked.status, 200) << sent;
        EXPECT_EQ(asked.body["deviceId"], "d1");
        EXPECT_EQ(get("/pair/poll?deviceId=d1&rid=" + asked.body["rid"].get<std::string>()).body["status"],
            "waiting");
    }
    EXPECT_EQ(post("/pair/request-code", R"({"code":"---","name":"Laptop"})").status, 404);
}

TEST_F(CloudApproving, AnApprovingServiceGrantsAtOnce)
{
    const auto asked = post("/pair/request-code",
        nlohmann::json { { "code", account::DeviceIdentity::pairingCode("d1") }, { "name", "Laptop" } }
            .dump());
    ASSERT_EQ(asked.status, 200);
    const auto polled = get("/pair/poll?deviceId=d1&rid=" + asked.body["rid"].get<std::string>());
    ASSERT_EQ(polled.body["status"], "approved");
    const auto byGrant = post("/devices", nlohmann::json { { "grants", { polled.body["grant"] } } }.dump());
    ASSERT_EQ(byGrant.body["devices"].size(), 1u);
    EXPECT_EQ(byGrant.body["devices"][0]["deviceId"], "d1");
}

// Redeeming a host's pairing (by its pairing id) and pairing by account ownership: each mints a
// grant for the host's room; the refusals a viewer explains to its person.
TEST_F(Cloud, PairingRedemptionAndAccountPairing)
{
    struct Case {
        const char* path;
        std::string body;
        std::string headers;
        bool bearer;
        int status;
    } cases[] = {
        { "/pair/redeem", R"({"pairing":"p1"})", "", false, 401 },
        { "/pair/redeem", "[]", "", true, 400 },
        { "/pair/redeem", R"({"pairing":7})", "", true, 400 },
        { "/pair/redeem", R"({"pairing":"unknown"})", "", true, 404 },
        { "/pair/account", R"({"deviceId":"d1","viewerId":"v1","viewerName":"Laptop"})", "", true, 401 },
        { "/pair/account", R"({"deviceId":"d1","viewerId":"v1"})", "X-Kovra-Account: guess\r\n", true, 401 },
        { "/pair/account", R"({"deviceId":"nope","viewerId":"v1"})", "X-Kovra-Account: acct\r\n", true, 404 },
        { "/pair/account", R"({"deviceId":"d2","viewerId":"v1"})", "X-Kovra-Account: acct\r\n", true, 403 },
        { "/pair/account", R"({"viewerId":"v1"})", "X-Kovra-Account: acct\r\n", true, 400 },
    };
    server->state().addAccountToken("acct");
    DeviceRecord off;
    off.deviceId = "d2";
    off.installKey = "k2";
    off.accountPairing = false;
    ASSERT_TRUE(server->state().registerDevice(off));
    for (const Case& c : cases)
        EXPECT_EQ(post(c.path, c.body, c.headers, c.bearer).status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(get("/pair/redeem").status, 405);

    // Each grant keeps the name of the viewer it was made for, whichever road made it, so the host
    // names the seat by the grant's record.
    for (const auto& [path, body, headers, name] : {
             std::tuple { "/pair/redeem", std::string(R"({"pairing":"p1"})"), std::string(), "" },
             std::tuple { "/pair/redeem", std::string(R"({"pairing":"p1","viewerName":"Front Desk"})"),
                 std::string(), "Front Desk" },
             std::tuple { "/pair/account",
                 std::string(R"({"deviceId":"d1","viewerId":"v1","viewerName":"L"})"),
                 std::string("X-Kovra-Account: acct\r\n"), "L" },
         }) {
        const auto answer = post(path, body, headers);
        ASSERT_EQ(answer.status, 200) << path;
        EXPECT_EQ(answer.body["device"]["deviceId"], "d1");
        EXPECT_EQ(answer.body["device"]["room"], "kovra-d1");
        const std::string grant = answer.body["grant"];
        EXPECT_TRUE(server->state().grantHashOpens(sha256Hex(grant), "kovra-d1")) << path;
        EXPECT_EQ(server->state().grantViewerName(sha256Hex(grant)), name) << body;
    }
    // A listing shows the host's account-pairing choice.
    server->state().addGrant("g2", "kovra-d2");
    const auto listed = post("/devices", R"({"grants":["g2"]})");
    ASSERT_EQ(listed.body["devices"].size(), 1u);
    EXPECT_EQ(listed.body["devices"][0]["accountPairing"], false);
}

// A help link: the recipient's address on the service's own scheme, opened by fetching it, and the
// two tokens: the recipient's may only share, the helper's may only watch.
TEST_F(Cloud, AHelpLinkIsOpenedByItsRecipient)
{
    const Reply minted = post("/helplink", R"({"ttlMin":15,"helper":"Ana <b>"})");
    ASSERT_EQ(minted.status, 200);
    const std::string code = minted.body.value("code", "");
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(minted.body.value("recipientUrl", ""), "http://x/h/" + code);
    EXPECT_EQ(minted.body.value("room", ""), "help-" + code);
    EXPECT_FALSE(get("/helpstatus?c=" + code, false).body.value("redeemed", true));
    const Reply page = get("/h/" + code, false);
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.raw.contains("Ana &lt;b&gt; will see your screen"));
    EXPECT_TRUE(get("/helpstatus?c=" + code, false).body.value("redeemed", false));
    const zadivur_server::KeySet keys { { "kovrakey", "relay-secret" } };
    const auto now = QDateTime::currentSecsSinceEpoch();
    const auto helper
        = zadivur_server::verifyAccessToken(minted.body["helper"].value("token", ""), keys, now);
    ASSERT_TRUE(helper.ok());
    EXPECT_TRUE(helper.claims.video.canSubscribe);
    EXPECT_FALSE(helper.claims.video.canPublish || helper.claims.video.canPublishData);
    const auto share = zadivur_server::verifyAccessToken(server->helpLink(code)->shareToken, keys, now);
    ASSERT_TRUE(share.ok());
    EXPECT_TRUE(share.claims.video.canPublish);
    EXPECT_FALSE(share.claims.video.canSubscribe || share.claims.video.canPublishData);
}

TEST_F(Cloud, NudgesAreHeldUntilReported)
{
    const std::string id = server->state().addNudge("d1", "restart-capture", "ipad");
    const auto first = post("/lanhint", R"({"pairing":"p1","ips":["192.168.1.20"],"port":7880})");
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(first.body["commands"].size(), 1u);
    EXPECT_EQ(first.body["commands"][0]["id"], id);
    EXPECT_EQ(first.body["commands"][0]["by"], "ipad");
    // Not reported yet: the next registration hands it out again.
    EXPECT_EQ(post("/register", R"({"deviceId":"d1","installKey":"k1"})").body["commands"].size(), 1u);
    EXPECT_EQ(post("/device/nudge/result",
                  R"({"deviceId":"d1","installKey":"k1","id":")" + id
                      + R"(","action":"restart-capture","ok":true,"note":"done"})")
                  .status,
        200);
    EXPECT_FALSE(post("/register", R"({"deviceId":"d1","installKey":"k1"})").body.contains("commands"));
    EXPECT_EQ(server->state().nudge(id)->state, "done");
    EXPECT_EQ(
        post("/room/drop", R"({"room":"kovra-d1","identity":"v9","installKey":"k1","url":"wss://r"})").status,
        200);
    EXPECT_EQ(server->state().drops("kovra-d1"), std::vector<std::string> { "v9" });

    // The state survives a restart, in an owner-only file.
    server->state().flush();
    CloudState reloaded(statePath());
    EXPECT_TRUE(reloaded.provesDevice("d1", "k1"));
    EXPECT_EQ(reloaded.nudge(id)->state, "done");
    struct stat st { };
    ASSERT_EQ(::stat(statePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A running host registers every half hour but hints its LAN addresses about once a minute: each
// hint is word from the host, so its tile reads "active now" between registrations, and the
// listing rows carry the addresses, so a viewer without Bonjour finds the host on its LAN.
TEST_F(Cloud, ALanHintIsWordFromTheHost)
{
    const auto before = QDateTime::currentSecsSinceEpoch();
    ASSERT_EQ(server->state().device("d1")->lastSeen, 0);
    server->state().addGrant("g1", "kovra-d1");
    EXPECT_FALSE(post("/devices", R"({"grants":["g1"]})").body["devices"][0].contains("lanIps"));
    ASSERT_EQ(post("/lanhint", R"({"pairing":"p1","ips":["192.168.1.20"],"port":7880})").status, 200);
    EXPECT_GE(server->state().device("d1")->lastSeen, before);
    const auto listed = post("/devices", R"({"grants":["g1"]})");
    ASSERT_EQ(listed.body["devices"].size(), 1u);
    EXPECT_EQ(listed.body["devices"][0]["lanIps"], nlohmann::json::array({ "192.168.1.20" }));
    EXPECT_EQ(listed.body["devices"][0]["lanPort"], 7880);
}

TEST_F(Cloud, WakeAndRosterLines)
{
    std::vector<std::string> refusedMessages, wakeMessages, rosterMessages;
    auto refused = line("/relay/wake?room=kovra-d1",
        { { "Authorization", QByteArray("Bearer ") + kBearer }, { "X-Kovra-Install-Key", "wrong" } },
        refusedMessages);
    server->state().holdWake("kovra-d1");
    auto wake = line("/relay/wake?room=kovra-d1",
        { { "Authorization", QByteArray("Bearer ") + kBearer }, { "X-Kovra-Install-Key", "k1" } },
        wakeMessages);
    ASSERT_TRUE(test::pumpUntil([&] { return wakeMessages.size() == 2; }, 5s));
    EXPECT_EQ(wakeMessages[0], R"({"hello":true})");
    EXPECT_EQ(wakeMessages[1], R"({"wake":true,"replay":true})");
    EXPECT_TRUE(test::pumpUntil([&] { return refused->state() == QAbstractSocket::UnconnectedState; }, 5s));
    EXPECT_EQ(server->wakeLines("kovra-d1"), 1);
    wake->sendTextMessage("ping");
    ASSERT_TRUE(test::pumpUntil([&] { return wakeMessages.size() == 3; }, 5s));
    EXPECT_EQ(wakeMessages[2], "pong");
    post("/token", R"({"room":"kovra-d1","role":"viewer","identity":"v1"})");
    ASSERT_TRUE(test::pumpUntil([&] { return wakeMessages.size() == 4; }, 5s));
    EXPECT_EQ(wakeMessages[3], R"({"wake":true})");

    server->state().addAccountToken("acct");
    auto roster = line("/roster/watch",
        { { "Authorization", QByteArray("Bearer ") + kBearer }, { "X-Kovra-Account", "acct" } },
        rosterMessages);
    ASSERT_TRUE(test::pumpUntil([&] { return rosterMessages.size() == 1; }, 5s));
    EXPECT_TRUE(nlohmann::json::parse(rosterMessages[0])["hello"].get<bool>());
    post("/register", R"({"deviceId":"d2","installKey":"k2","name":"Studio"})");
    ASSERT_TRUE(test::pumpUntil([&] { return rosterMessages.size() == 2; }, 5s));
    const auto push = nlohmann::json::parse(rosterMessages[1]);
    EXPECT_EQ(push["deviceId"], "d2");
    EXPECT_EQ(push["kind"], "registered");
    EXPECT_TRUE(push["at"].is_number_integer());
}

TEST_F(Cloud, SilentAndSurplusConnectionsGo)
{
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 12; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, server->port());
    }
    EXPECT_TRUE(test::pumpUntil([&] { return server->openHttpConnections() == 8; }, 3s));
    EXPECT_EQ(post("/grant/check", R"({"gh":"00","room":"kovra-d1"})").body["ok"], false);
    EXPECT_TRUE(test::pumpUntil([&] { return server->openHttpConnections() == 0; }, 3s));
}

} // namespace
} // namespace kovra::cloud
