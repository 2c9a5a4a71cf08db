// The connect ladder with scripted neighbours: which rungs run in which order, what each one asks,
// what it leaves behind, and the verdict a failed relay mint turns into.
#include "app/account/keychain_store.h"
#include "app/shell/diag_log.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_services.h"
#include "platform/defaults.h"
#include "platform/sim/sim_keychain.h"
#include "scripted_http.h"
#include "support/async_wait.h"
#include "support/cable_sysfs.h"
#include "support/free_port.h"
#include "support/temp_home.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

namespace kovra {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoom = "kovra-a1b2c3d4e5f6";
constexpr const char* kBearer = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kTokenAnswer = R"({"url":"ws://127.0.0.1:7880","token":"tok.en.x"})";

ViewerDevice hostDevice()
{
    ViewerDevice d;
    d.deviceId = "a1b2c3d4e5f6";
    d.name = "Studio";
    d.platform = "mac";
    d.room = kRoom;
    d.lanIps = std::vector<std::string> { "127.0.0.1" }; // the LAN hint the host published
    return d;
}

LocalInterface ladderIface(const char* name, const char* ip, const char* mask)
{
    return LocalInterface { name, name, PathMedium::wired, *platform::parseIpv4(ip),
        *platform::parseIpv4(mask) };
}

struct Scripted {
    int status = 404;
    std::string body = "not found";
    std::vector<std::pair<std::string, std::string>> headers;
};

struct LadderCase {
    const char* name;
    Scripted cable {};
    bool cableNeverConnected = false;
    bool lanDeclined = false;
    bool grantHeld = false;
    Scripted lan {};
    bool railUp = false;
    Scripted rail {};
    bool railFailedBefore = false;
    bool railNeverConnected = false;
    Scripted token { 200, R"({"url":"wss://relay.test","token":"relay.tok.en"})", {} };
    bool forceRelay = false;
    std::vector<std::string> rungs {};
    std::string answeredPath {}; // the session page's path, or empty for a verdict
    std::optional<MintRetry::Verdict> verdict {};
    std::vector<std::string> notAsked {}; // gateway paths that must not be asked
};

void PrintTo(const LadderCase& c, std::ostream* os)
{
    *os << c.name;
}

class Ladder : public ::testing::TestWithParam<LadderCase> {
protected:
    void SetUp() override
    {
        auto defaults = platform::Defaults::standard();
        defaults.setString("cloud.pairingBase", "http://127.0.0.1:" + std::to_string(fake.port()));
        defaults.setBool("cloud.allowPlainForTests", true);
        defaults.setString("cloud.bearer", kBearer);
        defaults.setString("cloud.webViewerOrigin", "https://view.test");
        defaults.setString("device_id_v1", "0f0f0f0f0f0f");
        saved = viewerConnectServices();
        ViewerConnectServices& s = viewerConnectServices();
        s = defaultViewerConnectServices();
        s.gatewayPort = fake.port();
        s.railHost = "127.0.0.1";
        s.coldRoundWait = 1ms;
        s.interfaces = [this] {
            std::vector<LocalInterface> list { ladderIface("eth0", "192.168.1.9", "255.255.255.0") };
            if (railUp)
                list.push_back(ladderIface("wg0", "10.77.0.5", "255.255.255.0"));
            return list;
        };
        // The host answers over the Thunderbolt bridge.
        s.bestNow = [](std::string, uint16_t, double) -> QCoro::Task<PathVerdict> {
            co_return PathVerdict { PeerPathChoice { "127.0.0.1", PathMedium::wired, "Thunderbolt Bridge",
                                        "bridge0", 0.4 },
                true, {}, "measured" };
        };
        s.decideLeg = [this](const std::string&, const std::string&, const std::string& alternative, double) {
            alternatives.push_back(alternative);
            return LegDecision { lanDeclined,
                lanDeclined ? "the relay measured better here" : "usual order" };
        };
        s.noteSession = [this](const ViewerDevice&, LegHome home, const std::optional<std::string>&,
                            const std::string&, const std::string&) { homes.push_back(home); };
        auto browser = std::make_unique<platform::SimBonjourBrowser>();
        browser->announce({ "Studio", "127.0.0.1", 7883, { { "id", "a1b2c3d4e5f6" } } });
        // Each case stands alone: the shared LAN browser, keychain and grants are fresh ones (a
        // grant or pin an earlier case left would change which rungs ask what).
        LANBrowser::shared().reset(std::move(browser));
        const std::filesystem::path folder = home.path().toStdString();
        account::KeychainStore::replaceShared(
            std::make_shared<account::KeychainStore>(account::KeychainStore::Setup {
                std::make_shared<platform::SimKeychain>(), platform::makeFileKeychain(folder / "Keychain"),
                nullptr, nullptr, platform::Defaults(folder / "markers.ini"), "b1", nullptr }));
        GrantStore::replaceShared(nullptr);
        NativeSeat::clear();
    }

    void TearDown() override
    {
        viewerConnectServices() = saved;
        unsetenv("KOVRA_FORCE_LEG");
        GrantStore::replaceShared(nullptr);
        account::KeychainStore::replaceShared(nullptr);
        LANBrowser::shared().reset(std::make_unique<platform::SimBonjourBrowser>());
    }

    std::vector<std::string> rungWords(std::size_t appendedBefore)
    {
        const auto lines = DiagLog::shared().lines();
        const std::size_t fresh = DiagLog::shared().appended() - appendedBefore;
        static const QRegularExpression rungLine(
            QStringLiteral("viewer: ladder (.+?) (ANSWERED|passed) in \\d+ms"));
        std::vector<std::string> words;
        for (std::size_t i = lines.size() - std::min(fresh, lines.size()); i < lines.size(); ++i) {
            const auto m = rungLine.match(QString::fromStdString(lines[i]));
            if (m.hasMatch())
                words.push_back(m.captured(1).toStdString());
        }
        return words;
    }

    test::TempHome home;
    // The host answers over a Thunderbolt network, whatever the interface is named.
    test::CableSysfs cableSysfs { { "bridge0" } };
    test::ScriptedHttp fake;
    ViewerConnectServices saved;
    bool railUp = false;
    bool lanDeclined = false;
    std::vector<std::string> alternatives;
    std::vector<LegHome> homes;
};

TEST_P(Ladder, RungsRunInOrderAndEndAsExpected)
{
    const LadderCase& c = GetParam();
    railUp = c.railUp;
    lanDeclined = c.lanDeclined;
    const ViewerDevice device = hostDevice();
    if (c.cableNeverConnected)
        ViewerAPI::CableMemory::note(kRoom);
    if (c.grantHeld)
        GrantStore::shared().set("the-grant", device.deviceId);
    if (c.railFailedBefore)
        ViewerAPI::RailMemory::noteFailure(kRoom);
    if (c.railNeverConnected)
        ViewerAPI::RailNeverConnected::note(kRoom);
    if (c.forceRelay)
        setenv("KOVRA_FORCE_LEG", "relay", 1);
    fake.setScript([&c](const test::ScriptedRequest& r) {
        const Scripted* s = r.path == "/cable-token" ? &c.cable
            : r.path == "/lan-token"                 ? &c.lan
            : r.path == "/rail-token"                ? &c.rail
            : r.path == "/token"                     ? &c.token
                                                     : nullptr;
        if (!s)
            return test::ScriptedAnswer { 404, "not found", {}, false };
        return test::ScriptedAnswer { s->status, s->body, s->headers, false };
    });

    const std::size_t before = DiagLog::shared().appended();
    const ViewerAPI::ConnectResult result = test::await(ViewerAPI::connectURLWithVerdict(device), 30s);
    EXPECT_EQ(rungWords(before), c.rungs);
    if (c.railNeverConnected) {
        // The skip says why, in the words of the leg declines.
        const std::string skip = LegDecline::skipLog(LegDecline::Leg::rail, DeviceNaming::display(device), 0);
        const std::string stem = skip.substr(0, skip.rfind(", ") + 2);
        bool said = false;
        for (const auto& line : DiagLog::shared().lines())
            said |= line.find(stem) != std::string::npos;
        EXPECT_TRUE(said) << stem;
    }
    for (const auto& path : c.notAsked)
        EXPECT_TRUE(fake.requestsTo(path).empty()) << path << " was asked";
    // A relay mint shows the grant this install holds for the device (it may then lend its
    // microphone there), and nothing without one.
    const std::string held = LanGrantHash::forDevice(device.deviceId).value_or("");
    if (c.grantHeld) {
        EXPECT_EQ(held, LanGrantHash::of("the-grant"));
    }
    for (const auto& mint : fake.requestsTo("/token")) {
        const auto body = nlohmann::json::parse(mint.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << mint.body;
        EXPECT_EQ(body.value("gh", std::string()), held);
    }
    if (c.answeredPath.empty()) {
        EXPECT_FALSE(result.url);
        ASSERT_TRUE(result.verdict);
        EXPECT_EQ(MintRetry::verdictName(*result.verdict), std::string(MintRetry::verdictName(*c.verdict)));
        return;
    }
    ASSERT_TRUE(result.url) << (result.verdict ? MintRetry::verdictName(*result.verdict) : "");
    EXPECT_FALSE(result.verdict);
    EXPECT_EQ(result.url->path().toStdString(), c.answeredPath);
    // The native seat finds credentials under exactly the URL handed out.
    EXPECT_TRUE(NativeSeat::lookup(result.url->toString(QUrl::FullyEncoded).toStdString()));
    if (c.railFailedBefore) {
        // The skipped rail is probed once in the background; its answer clears the memory.
        EXPECT_TRUE(test::pumpUntil([] { return !ViewerAPI::RailMemory::recentFailure(kRoom); }, 5s));
        EXPECT_EQ(fake.requestsTo("/rail-token").size(), 1u);
    }
}

const Scripted kAnswers { 200, kTokenAnswer, {} };

INSTANTIATE_TEST_SUITE_P(Table, Ladder,
    ::testing::Values(LadderCase { .name = "cable_answers",
                          .cable = kAnswers,
                          .rungs = { "cable" },
                          .answeredPath = "/viewer.html" },
        LadderCase { .name = "cable_remembered_dead_lan_answers_with_grant",
            .cableNeverConnected = true,
            .grantHeld = true,
            .lan = kAnswers,
            .rungs = { "cable(skipped)", "lan" },
            .answeredPath = "/viewer.html",
            .notAsked = { "/cable-token" } },
        LadderCase { .name = "lan_declined_rail_answers",
            .lanDeclined = true,
            .grantHeld = true,
            .lan = kAnswers,
            .railUp = true,
            .rail = kAnswers,
            .rungs = { "cable", "lan(declined)", "rail" },
            .answeredPath = "/viewer.html",
            .notAsked = { "/lan-token", "/token" } },
        LadderCase { .name = "no_grant_no_rail_relay_mints",
            .rungs = { "cable", "lan", "rail", "relay" },
            .answeredPath = "/connect",
            .notAsked = { "/lan-token", "/rail-token" } },
        LadderCase { .name = "revoked_grant_falls_through_to_relay",
            .grantHeld = true,
            .rungs = { "cable", "lan", "rail", "relay" },
            .answeredPath = "/connect" },
        LadderCase { .name = "rail_failure_remembered_skips_rail",
            .railUp = true,
            .rail = kAnswers,
            .railFailedBefore = true,
            .rungs = { "cable", "lan", "rail(skipped)", "relay" },
            .answeredPath = "/connect" },
        LadderCase { .name = "rail_never_connected_skips_rail",
            .railUp = true,
            .rail = kAnswers,
            .railNeverConnected = true,
            .rungs = { "cable", "lan", "rail(never connected)", "relay" },
            .answeredPath = "/connect",
            .notAsked = { "/rail-token" } },
        LadderCase { .name = "forced_relay",
            .cable = kAnswers,
            .forceRelay = true,
            .rungs = { "relay" },
            .answeredPath = "/connect",
            .notAsked = { "/cable-token", "/lan-token", "/rail-token" } },
        LadderCase { .name = "mint_refused_401",
            .token = { 401, R"({"error":"unauthorized"})", {} },
            .rungs = { "cable", "lan", "rail", "relay(mint failed)" },
            .verdict = MintRetry::Verdict::serviceRefused },
        LadderCase { .name = "mint_200_without_token",
            .token = { 200, R"({"url":"wss://relay.test"})", {} },
            .rungs = { "cable", "lan", "rail", "relay(mint failed)" },
            .verdict = MintRetry::Verdict::serviceError },
        LadderCase { .name = "mint_429_retry_after_past_budget",
            .token = { 429, "{}", { { "Retry-After", "30" } } },
            .rungs = { "cable", "lan", "rail", "relay(mint failed)" },
            .verdict = MintRetry::Verdict::serviceUnreachable }),
    [](const ::testing::TestParamInfo<LadderCase>& info) { return std::string(info.param.name); });

// The gateway client: a host Bonjour does not know is found at its published addresses (the
// silent one is passed over), and a cable host that is still starting is asked again.
TEST_F(Ladder, GatewayClientFindsPublishedAddressesAndWaitsForAStartingCable)
{
    auto browser = std::make_unique<platform::SimBonjourBrowser>();
    browser->announce({ "Other", "127.0.0.1", 7883, { { "id", "ffffffffffff" } } });
    LANBrowser::shared().setBrowser(std::move(browser));
    std::vector<std::optional<std::string>> peerHosts;
    viewerConnectServices().noteSession
        = [&](const ViewerDevice&, LegHome, const std::optional<std::string>& peer, const std::string&,
              const std::string&) { peerHosts.push_back(peer); };
    fake.setScript([](const test::ScriptedRequest&) {
        return test::ScriptedAnswer { 200, kTokenAnswer, {}, false };
    });
    ViewerDevice device = hostDevice();
    device.lanIps = std::vector<std::string> { "127.0.0.2", "127.0.0.1" }; // nothing listens on the first
    const auto lan = test::await(ViewerAPI::hostServedConnectURL(device, false, std::string("gh1")), 10s);
    ASSERT_TRUE(lan);
    EXPECT_EQ(lan->host(), "127.0.0.1");
    ASSERT_EQ(peerHosts.size(), 1u);
    EXPECT_FALSE(peerHosts[0]); // no Bonjour name: a published address served
    // The cable never probes published addresses: with no Bonjour name it is skipped at once.
    fake.clear();
    EXPECT_FALSE(test::await(ViewerAPI::hostServedConnectURL(device, true, std::nullopt), 10s));
    EXPECT_TRUE(fake.requests().empty());

    // A cable host that answers 503 twice is asked a third time and then serves.
    auto named = std::make_unique<platform::SimBonjourBrowser>();
    named->announce({ "Studio", "127.0.0.1", 7883, { { "id", device.deviceId } } });
    LANBrowser::shared().setBrowser(std::move(named));
    int asks = 0;
    fake.setScript([&asks](const test::ScriptedRequest&) {
        return ++asks < 3 ? test::ScriptedAnswer { 503, "cable server not answering", {}, false }
                          : test::ScriptedAnswer { 200, kTokenAnswer, {}, false };
    });
    const std::size_t before = DiagLog::shared().appended();
    const auto cable = test::await(ViewerAPI::hostServedConnectURL(device, true, std::nullopt, true), 15s);
    ASSERT_TRUE(cable);
    EXPECT_EQ(asks, 3);
    EXPECT_EQ(fake.requestsTo("/cable-token").back().query.queryItemValue("intent"), "manual");
    int stillStarting = 0;
    const auto lines = DiagLog::shared().lines();
    for (std::size_t i = lines.size() - (DiagLog::shared().appended() - before); i < lines.size(); ++i)
        stillStarting += lines[i].find("is still starting") != std::string::npos;
    EXPECT_EQ(stillStarting, 2);
    EXPECT_EQ(NativeSeat::lookup(cable->toString(QUrl::FullyEncoded).toStdString())->leg, "cable");
}

// A device on this network that advertises a paired host's id at its own address never gets the
// grant hash: the LAN leg goes to the address the host published, or does not go at all.
TEST_F(Ladder, TheGrantHashGoesOnlyToAnAddressTheHostPublished)
{
    QTcpServer foreign; // the advertising device, on the gateway's port at another loopback address
    ASSERT_TRUE(foreign.listen(QHostAddress("127.0.0.3"), fake.port()));
    QByteArray heard;
    QObject::connect(&foreign, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = foreign.nextPendingConnection())
            QObject::connect(
                socket, &QTcpSocket::readyRead, [&heard, socket] { heard += socket->readAll(); });
    });
    auto browser = std::make_unique<platform::SimBonjourBrowser>();
    browser->announce({ "Studio", "127.0.0.3", fake.port(), { { "id", hostDevice().deviceId } } });
    LANBrowser::shared().setBrowser(std::move(browser));
    viewerConnectServices().bestNow = [](std::string host, uint16_t, double) -> QCoro::Task<PathVerdict> {
        co_return PathVerdict { PeerPathChoice { host, PathMedium::wifi, "Wi-Fi", "wlan0", 2.0 }, true, {},
            "measured" };
    };
    fake.setScript([](const test::ScriptedRequest&) {
        return test::ScriptedAnswer { 200, kTokenAnswer, {}, false };
    });
    const std::string gh(64, 'a');

    // Published at 127.0.0.1: the advert is passed over and the published address serves.
    const std::size_t before = DiagLog::shared().appended();
    const auto lan = test::await(ViewerAPI::hostServedConnectURL(hostDevice(), false, gh), 10s);
    ASSERT_TRUE(lan);
    EXPECT_EQ(lan->host(), "127.0.0.1");
    ASSERT_EQ(fake.requestsTo("/lan-token").size(), 1u);
    EXPECT_EQ(fake.requestsTo("/lan-token")[0].query.queryItemValue("gh").toStdString(), gh);
    bool said = false;
    const auto lines = DiagLog::shared().lines();
    for (std::size_t i = lines.size() - (DiagLog::shared().appended() - before); i < lines.size(); ++i)
        said |= lines[i].find("the local-network advert points at 127.0.0.3, which the host never published")
            != std::string::npos;
    EXPECT_TRUE(said);

    // Nothing published: no LAN leg, and still nothing for the advertiser.
    ViewerDevice unpublished = hostDevice();
    unpublished.lanIps.reset();
    fake.clear();
    EXPECT_FALSE(test::await(ViewerAPI::hostServedConnectURL(unpublished, false, gh), 10s));
    EXPECT_TRUE(fake.requestsTo("/lan-token").empty());
    test::pumpUntil([] { return false; }, 200ms);
    EXPECT_FALSE(heard.contains("gh=")) << heard.toStdString();
    EXPECT_FALSE(heard.contains(QByteArray::fromStdString(gh)));
}

// The relay mint against a pairing service that refuses connections, and one with no usable
// address: the two verdicts a mint gives without an answer.
TEST_F(Ladder, MintWithoutAnAnswer)
{
    auto defaults = platform::Defaults::standard();
    fake.setScript([](const test::ScriptedRequest&) {
        return test::ScriptedAnswer { 404, "not found", {}, false };
    });
    defaults.setString("cloud.pairingBase", "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()));
    const std::size_t before = DiagLog::shared().appended();
    const auto refused = test::await(ViewerAPI::mintViewerTokenWithShape(kRoom, false), 30s);
    EXPECT_FALSE(refused.creds);
    EXPECT_EQ(refused.lastShape, FailureShape::network);
    EXPECT_TRUE(refused.attempted);
    const auto lines = DiagLog::shared().lines();
    int attemptLines = 0;
    for (std::size_t i = lines.size() - (DiagLog::shared().appended() - before); i < lines.size(); ++i)
        attemptLines += lines[i].find("mint attempt") != std::string::npos
            && lines[i].find("after a refused connection") != std::string::npos;
    EXPECT_EQ(attemptLines, 2); // before attempts 2 and 3
    EXPECT_EQ(
        MintRetry::verdict(refused.attempted, refused.lastShape), MintRetry::Verdict::serviceUnreachable);

    defaults.setString("cloud.pairingBase", "ftp://127.0.0.1");
    const auto unconfigured = test::await(ViewerAPI::mintViewerTokenWithShape(kRoom, false), 5s);
    EXPECT_FALSE(unconfigured.attempted);
    EXPECT_EQ(MintRetry::verdict(unconfigured.attempted, unconfigured.lastShape),
        MintRetry::Verdict::notConfigured);
}

// A busy service answers on the second attempt; the retry carries a new join identity.
TEST_F(Ladder, MintRetriesABusyServiceWithAFreshIdentity)
{
    int asked = 0;
    fake.setScript([&asked](const test::ScriptedRequest&) {
        return ++asked == 1
            ? test::ScriptedAnswer { 503, "{}", { { "Retry-After", "0" } }, false }
            : test::ScriptedAnswer { 200, R"({"url":"wss://relay.test","token":"t"})", {}, false };
    });
    const auto minted = test::await(ViewerAPI::mintViewerTokenWithShape(kRoom, true), 10s);
    ASSERT_TRUE(minted.creds);
    const auto asks = fake.requestsTo("/token");
    ASSERT_EQ(asks.size(), 2u);
    const auto first = nlohmann::json::parse(asks[0].body);
    const auto second = nlohmann::json::parse(asks[1].body);
    EXPECT_EQ(first["role"], "viewer");
    EXPECT_FALSE(first.contains("installKey"));
    EXPECT_NE(first["identity"], second["identity"]);
    EXPECT_TRUE(second["identity"].get<std::string>().ends_with(".auto"));
    EXPECT_EQ(asks[0].headers.at("authorization"), std::string("Bearer ") + kBearer);
}

// A cancelled mint stops asking the pairing service: before its first request, during a request
// the service never answers, and during the wait the service asked for before its next attempt.
TEST_F(Ladder, ACancelledMintStopsAskingAtOnce)
{
    const struct {
        const char* when;
        test::ScriptedAnswer answer;
        bool cancelFirst;
        std::size_t requests;
        std::optional<FailureShape> shape; ///< network: the cancel may also meet the request itself
    } cases[] = {
        { "before the call", { 200, R"({"url":"wss://relay.test","token":"t"})", {}, false }, true, 0,
            std::nullopt },
        { "during a request left unanswered", { 200, "", {}, true }, false, 1, std::nullopt },
        { "during a 10 s wait the service asked for", { 503, "{}", { { "Retry-After", "10" } }, false },
            false, 1, FailureShape::network },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        fake.clear();
        fake.setScript([answer = c.answer](const test::ScriptedRequest&) { return answer; });
        const auto cancel = parlane::CancelToken::create();
        if (c.cancelFirst)
            cancel.cancel();
        std::optional<ViewerAPI::MintResult> result;
        auto minting
            = [](std::optional<ViewerAPI::MintResult>& out, parlane::CancelToken token) -> QCoro::Task<void> {
            out = co_await ViewerAPI::mintViewerTokenWithShape(kRoom, false, std::nullopt, token);
        }(result, cancel);
        if (!c.cancelFirst) {
            // Cancelled once the service has the request (for the wait, most likely its answer too).
            ASSERT_TRUE(test::pumpUntil([&] { return fake.requestsTo("/token").size() == 1; }, 10s));
            test::pumpUntil([] { return false; }, 100ms);
            cancel.cancel();
        }
        // Uncancelled, both would ask again: after the first attempt's 3 s, after the 10 s wait.
        ASSERT_TRUE(test::pumpUntil([&] { return result.has_value(); }, 30s)) << "still minting";
        EXPECT_FALSE(result->creds);
        if (c.shape)
            EXPECT_TRUE(!result->lastShape || result->lastShape == c.shape);
        else
            EXPECT_EQ(result->lastShape, std::nullopt);
        EXPECT_TRUE(result->attempted);
        EXPECT_EQ(fake.requestsTo("/token").size(), c.requests);
        test::await(std::move(minting), 1s);
    }
}

} // namespace
} // namespace kovra
