// The host's registration and LAN hint against the cloud stand-in (each a poll for nudges), the
// relay leg's wake line driving the park, and the remote-command flag summed over the legs.
#include "app/account/device_registry.h"
#include "app/account/lan_auth.h"
#include "app/account/remote_nudge.h"
#include "app/host/host_controller.h"
#include "app/shell/diag_log.h"
#include "cloud_fixture.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

bool ringHas(const std::string& fragment)
{
    for (const auto& line : DiagLog::shared().lines())
        if (line.find(fragment) != std::string::npos)
            return true;
    return false;
}

TEST(DeviceRegistry, BodyCarriesTheLanOfferOnlyForASignedInAccountThatPairs)
{
    struct Case {
        const char* what;
        std::optional<std::string> account;
        bool accountPairing;
        std::string secret;
        bool offer;
    };
    const Case cases[] = {
        { "signed out", std::nullopt, true, "s3cret", false },
        { "signed in, account pairing off", "acct-token", false, "s3cret", false },
        { "signed in, account pairing on", "acct-token", true, "s3cret", true },
        { "signed in, no secret", "acct-token", true, "", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceRegistry::Facts facts;
        facts.deviceId = "dev";
        facts.installKey = "key";
        facts.pairing = LanHint::pairingID(c.secret);
        facts.accountToken = c.account;
        facts.accountPairing = c.accountPairing;
        facts.lanSecret = c.secret;
        const auto body = DeviceRegistry::registerBody(facts);
        EXPECT_EQ(body.at("user"), "velko");
        EXPECT_EQ(body.at("name"), "Mac"); // no host name
        EXPECT_EQ(body.at("platform"), "mac");
        EXPECT_EQ(body.at("accountPairing"), c.accountPairing);
        EXPECT_EQ(body.contains("account"), c.account.has_value());
        EXPECT_FALSE(body.contains("model")); // unknown: no key at all
        ASSERT_EQ(body.contains("lan"), c.offer);
        if (c.offer) {
            EXPECT_EQ(body.at("lan"), (nlohmann::json { { "key", "kovrakey" }, { "secret", c.secret } }));
        }
    }
    EXPECT_EQ(LanHint::pairingID("abc"), "ba7816bf8f01cfea"); // SHA-256("abc"), first 16 hex digits
}

// A service that echoes a secret in its "lan" answer never gets it into the log.
TEST(DeviceRegistry, LoggedShareWithholdsTheSecrets)
{
    DeviceRegistry::Facts facts;
    facts.lanSecret = "lan-s3cret";
    facts.installKey = "inst-key";
    facts.accountToken = "acct.tok.en";
    const std::pair<const char*, const char*> rows[] = {
        { "offered to the account", "offered to the account" },
        { "took lan-s3cret for acct.tok.en", "took [withheld] for [withheld]" },
        { "inst-keyinst-key", "[withheld][withheld]" },
    };
    for (const auto& [answer, logged] : rows)
        EXPECT_EQ(DeviceRegistry::loggableShare(answer, facts), logged) << answer;
    facts.accountToken.reset();
    facts.lanSecret = "held"; // a secret that "[withheld]" itself contains
    EXPECT_EQ(DeviceRegistry::loggableShare("held", facts), "[withheld]");
}

TEST(DeviceRegistry, RegistrationAndLanHintBringQueuedNudges)
{
    test::CloudFixture cloud;
    cloud.registerThisMac();
    auto& state = cloud.server->state();
    const std::string viaRegister = state.addNudge("0a1b2c3d4e5f", "ping", "ipad");
    std::vector<std::string> performed;
    RemoteNudge::setPerform([&](std::string action) -> QCoro::Task<std::pair<bool, std::string>> {
        performed.push_back(action);
        co_return std::pair<bool, std::string>(true, "ok");
    });

    const auto before = DeviceRegistry::lastRegisterAt();
    DeviceRegistry::registerDevice();
    ASSERT_TRUE(test::pumpUntil([&] { return state.nudge(viaRegister)->state == "done"; }, 10s));
    EXPECT_TRUE(ringHas("registerDevice: POST /register 0a1b2c3d4e5f -> 200"));
    ASSERT_TRUE(DeviceRegistry::lastRegisterAt());
    EXPECT_TRUE(!before || *DeviceRegistry::lastRegisterAt() > *before);
    // The registration told the service the pairing id the LAN hint is published under.
    EXPECT_EQ(state.device("0a1b2c3d4e5f")->pairing, LanHint::pairingID(LanAuth::secret()));

    const std::string viaHint = state.addNudge("0a1b2c3d4e5f", "re-register", "");
    LanHint::publish({ "192.168.7.20" }, 7880);
    ASSERT_TRUE(test::pumpUntil([&] { return state.nudge(viaHint)->state == "done"; }, 10s));
    EXPECT_EQ(state.device("0a1b2c3d4e5f")->lanIps, std::vector<std::string> { "192.168.7.20" });
    EXPECT_EQ(performed, (std::vector<std::string> { "ping", "re-register" }));
    const std::string pairing = LanHint::pairingID(LanAuth::secret());
    EXPECT_TRUE(ringHas(
        "lanhint: published 1 IP(s) pairing=" + pairing + " \u2192 ok (logged on change and every 30 min)"));
    // No addresses: nothing is sent.
    const std::size_t asked = cloud.server->accessLog().size();
    LanHint::publish({}, 7880);
    test::drainEvents();
    EXPECT_EQ(cloud.server->accessLog().size(), asked);

    // The service is gone: the attempt is still logged (no HTTP answer) and stamped.
    cloud.server.reset();
    const auto stamped = *DeviceRegistry::lastRegisterAt();
    DeviceRegistry::registerDevice();
    ASSERT_TRUE(test::pumpUntil([&] { return *DeviceRegistry::lastRegisterAt() > stamped; }, 15s));
    EXPECT_TRUE(ringHas("registerDevice: POST /register 0a1b2c3d4e5f -> -1"));
    RemoteNudge::setPerform(nullptr);
}

// A host hints while it starts, before its registration has told the service its pairing id: the
// service drops that hint, so the registration sends it again.
TEST(DeviceRegistry, AHintSentBeforeTheRegistrationIsSentAgainAfterIt)
{
    test::CloudFixture cloud;
    cloud.registerThisMac(); // known to the service under another pairing id, as after a reset
    auto& state = cloud.server->state();
    LanHint::publish({ "192.168.7.31" }, 7880);
    const auto hinted = [&] {
        const auto& log = cloud.server->accessLog();
        return std::count(log.begin(), log.end(), "POST /lanhint 200");
    };
    ASSERT_TRUE(test::pumpUntil([&] { return hinted() == 1; }, 10s));
    EXPECT_TRUE(state.device("0a1b2c3d4e5f")->lanIps.empty()) << "the service took a hint it cannot file";

    DeviceRegistry::registerDevice();
    ASSERT_TRUE(test::pumpUntil(
        [&] { return state.device("0a1b2c3d4e5f")->lanIps == std::vector<std::string> { "192.168.7.31" }; },
        10s))
        << "the hint was not sent again after the registration";
    // Registered under that pairing id, a later registration sends nothing more.
    DeviceRegistry::registerDevice();
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            const auto& log = cloud.server->accessLog();
            return std::count(log.begin(), log.end(), "POST /register 200") == 2;
        },
        10s));
    test::drainEvents();
    EXPECT_EQ(hinted(), 2);
}

// The hint's line: the same addresses in any order are one summary, logged at most every 30
// minutes; any change (an address, the port, the pairing id, the outcome) is logged at once.
TEST(LanHint, LogsOnChangeAndEveryHalfHour)
{
    EXPECT_EQ(LanHint::summary({ "192.168.1.9", "10.0.0.2" }, 7880, "0123456789abcdef", true),
        "10.0.0.2,192.168.1.9|7880|0123456789abcdef|true");
    const auto t0 = std::chrono::steady_clock::now();
    const auto s = [](std::vector<std::string> ips, int port, bool ok) {
        return LanHint::summary(std::move(ips), port, "feedfacefeedface", ok);
    };
    struct Step {
        std::string summary;
        std::chrono::seconds at;
        bool logged;
    };
    const Step steps[] = {
        { s({ "10.0.0.2", "192.168.1.9" }, 7880, true), 0s, true },
        { s({ "192.168.1.9", "10.0.0.2" }, 7880, true), 60s, false },
        { s({ "192.168.1.9", "10.0.0.2" }, 7880, true), 1799s, false },
        { s({ "192.168.1.9", "10.0.0.2" }, 7880, true), 1800s, true },
        { s({ "192.168.1.9", "10.0.0.2" }, 7880, false), 1801s, true },
        { s({ "192.168.1.9", "10.0.0.2" }, 7880, true), 1802s, true },
        { s({ "192.168.1.9" }, 7880, true), 1803s, true },
        { s({ "192.168.1.9" }, 7881, true), 1804s, true },
        { LanHint::summary({ "192.168.1.9" }, 7881, "0000000000000000", true), 1805s, true },
    };
    for (const Step& step : steps)
        EXPECT_EQ(LanHint::shouldLog(step.summary, t0 + step.at), step.logged)
            << step.summary << " at " << step.at.count();
    EXPECT_EQ(LanHint::pairingID("abc"), "ba7816bf8f01cfea"); // SHA-256 of "abc", its first 16 digits
}

class HealthyLeg : public HostLeg {
public:
    QCoro::Task<> shutdown() override
    {
        ++shutdowns;
        co_return;
    }
    QCoro::Task<> leaveRoomForQuit() override { co_return; }
    LegHealth health() const override
    {
        LegHealth h;
        h.healthy = true;
        return h;
    }
    int shutdowns = 0;
};

TEST(RelayWakeLine, ParksAnIdleRelayLegAndAViewersTokenRequestRejoinsIt)
{
    test::CloudFixture cloud;
    cloud.registerThisMac();
    auto defaults = platform::Defaults::standard();
    defaults.setBool("parkIdleRelay", true);
    defaults.setString("batteryDormancySimulatedPower", "charger");
    HostController::Services s { defaults };
    s.deviceId = "0a1b2c3d4e5f";
    s.relayEndpoint = "wss://relay.test";
    double offset = 0; // moved forward to pass the park's minutes
    s.uptime = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count()
            + offset;
    };
    s.wakeLineTimings.ping = 100ms;
    s.wakeLineTimings.stale = 3s;
    s.wakeLineTimings.firstBackoff = 200ms;
    int republished = 0;
    s.hooks.republishRelay = [&] { ++republished; };
    std::vector<std::string> lines;
    s.log = [&](const std::string& line) { lines.push_back(line); };
    HostController host(s);
    auto relay = std::make_shared<HealthyLeg>();
    host.setRelayLeg(relay);

    host.relayParkTick(); // the line is wanted: made and opened; the leg's idle time starts
    ASSERT_NE(host.relayWake(), nullptr);
    ASSERT_TRUE(test::pumpUntil([&] { return host.relayWake()->healthy(); }, 10s));
    offset += 59;
    host.relayParkTick();
    EXPECT_FALSE(host.relayParkState().parked); // 59 s idle is not enough
    offset += 1;
    host.relayParkTick();
    ASSERT_TRUE(host.relayParkState().parked);
    EXPECT_FALSE(host.hasRelayLeg());
    ASSERT_TRUE(test::pumpUntil([&] { return relay->shutdowns == 1; }, 5s));
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                  "relay-park: parking the Rozeruva leg (no relay viewer for 60s and the wake line is up); a "
                  "viewer's token request wakes it"),
        lines.end());

    // A viewer asks the service for a token to this room: the wake rejoins the relay leg.
    const auto request
        = CloudEndpoints::current().jsonRequest(*CloudEndpoints::current().pairingUrl("/token"), 3s);
    const auto reply = test::await(sendCloudRequest(
        request, QByteArray(R"({"room":"kovra-0a1b2c3d4e5f","role":"viewer","identity":"v1"})")));
    EXPECT_EQ(reply.status, 200);
    ASSERT_TRUE(test::pumpUntil([&] { return republished == 1; }, 10s));
    EXPECT_FALSE(host.relayParkState().parked);
    EXPECT_EQ(lines.back(), "relay-park: rejoining the Rozeruva leg (a viewer asked for this computer)");

    // The switch goes off: the line is neither wanted nor needed and is dropped.
    defaults.setBool("parkIdleRelay", false);
    host.relayParkTick();
    EXPECT_EQ(host.relayWake(), nullptr);
}

// Stop while the relay leg is parked: the wake line goes with hosting, so a viewer's token request
// afterwards brings nothing back up.
TEST(RelayWakeLine, StopDropsTheLineSoAViewersRequestNoLongerRejoins)
{
    test::CloudFixture cloud;
    cloud.registerThisMac();
    auto defaults = platform::Defaults::standard();
    defaults.setBool("parkIdleRelay", true);
    defaults.setString("batteryDormancySimulatedPower", "charger");
    HostController::Services s { defaults };
    s.deviceId = "0a1b2c3d4e5f";
    s.relayEndpoint = "wss://relay.test";
    double offset = 0;
    s.uptime = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count()
            + offset;
    };
    s.wakeLineTimings.ping = 100ms;
    s.wakeLineTimings.stale = 3s;
    s.wakeLineTimings.firstBackoff = 200ms;
    int republished = 0;
    s.hooks.republishRelay = [&] { ++republished; };
    std::vector<std::string> lines;
    s.log = [&](const std::string& line) { lines.push_back(line); };
    HostController host(s);
    host.setRelayLeg(std::make_shared<HealthyLeg>());
    host.relayParkTick();
    ASSERT_NE(host.relayWake(), nullptr);
    ASSERT_TRUE(test::pumpUntil([&] { return host.relayWake()->healthy(); }, 10s));
    offset += 60;
    host.relayParkTick();
    ASSERT_TRUE(host.relayParkState().parked);

    host.stop();
    EXPECT_EQ(host.relayWake(), nullptr);
    EXPECT_FALSE(host.relayParkState().parked);
    const auto request
        = CloudEndpoints::current().jsonRequest(*CloudEndpoints::current().pairingUrl("/token"), 3s);
    const auto reply = test::await(sendCloudRequest(
        request, QByteArray(R"({"room":"kovra-0a1b2c3d4e5f","role":"viewer","identity":"v1"})")));
    EXPECT_EQ(reply.status, 200);
    const auto rejoined = [&] {
        return std::find(lines.begin(), lines.end(),
                   "relay-park: rejoining the Rozeruva leg (a viewer asked for this computer)")
            != lines.end();
    };
    EXPECT_FALSE(test::pumpUntil(rejoined, 2s));
    EXPECT_EQ(republished, 0);
    EXPECT_FALSE(host.publishing());
}

// Stop while a relay republish is still joining: the leg it brings later is left, not adopted, so
// the Mac does not share again on its own.
TEST(RelayWakeLine, ARepublishStillJoiningAtStopIsLeft)
{
    test::CloudFixture cloud;
    cloud.registerThisMac();
    auto defaults = platform::Defaults::standard();
    HostController::Services s { defaults };
    s.deviceId = "0a1b2c3d4e5f";
    s.relayEndpoint = "wss://relay.test";
    struct Join {
        bool joining = false;
        bool release = false;
        std::shared_ptr<HealthyLeg> leg = std::make_shared<HealthyLeg>();
    };
    auto state = std::make_shared<Join>();
    // The join holds until the case lets it go (bounded), as a slow relay room would.
    s.hooks.joinLeg = [state](LegJoin) {
        return [](std::shared_ptr<Join> join) -> QCoro::Task<std::shared_ptr<HostLeg>> {
            join->joining = true;
            for (int i = 0; i < 200 && !join->release; ++i)
                co_await QCoro::sleepFor(50ms);
            co_return std::shared_ptr<HostLeg>(join->leg);
        }(state);
    };
    const auto& leg = state->leg;
    HostController host(s);
    host.republishRelay();
    ASSERT_TRUE(test::pumpUntil([&] { return state->joining; }, 10s));
    host.stop();
    state->release = true;
    ASSERT_TRUE(test::pumpUntil([&] { return leg->shutdowns == 1; }, 10s));
    EXPECT_FALSE(host.hasRelayLeg());
    EXPECT_FALSE(host.publishing());
}

TEST(RelayWakeLine, ARefusedLineNeverLetsTheLegPark)
{
    test::CloudFixture cloud; // this Mac is not registered: the line is refused
    auto defaults = platform::Defaults::standard();
    defaults.setBool("parkIdleRelay", true);
    defaults.setString("batteryDormancySimulatedPower", "charger");
    HostController::Services s { defaults };
    s.deviceId = "0a1b2c3d4e5f";
    s.relayEndpoint = "wss://relay.test";
    double offset = 0;
    s.uptime = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count()
            + offset;
    };
    s.wakeLineTimings.firstBackoff = 5s;
    int republished = 0;
    s.hooks.republishRelay = [&] { ++republished; };
    HostController host(s);
    host.setRelayLeg(std::make_shared<HealthyLeg>());
    host.relayParkTick();
    ASSERT_TRUE(test::pumpUntil([] { return ringHas("(HTTP 403); retrying in 5s"); }, 10s));
    for (int i = 0; i < 3; ++i) {
        offset += 120;
        host.relayParkTick();
    }
    EXPECT_FALSE(host.relayParkState().parked); // never parked on a line that is down
    EXPECT_TRUE(host.hasRelayLeg());
    EXPECT_EQ(republished, 0);
}

TEST(HostLegs, ARemoteCommandOnEitherSideKeepsTheFlagUp)
{
    test::TempHome home;
    HostController::Services s { platform::Defaults::standard() };
    HostController host(s);
    auto lan = host.legEvents(1, false);
    auto relay = host.legEvents(2, true);
    struct Step {
        LegEvents* leg;
        bool active;
        bool expected;
    };
    const Step steps[] = {
        { &lan, true, true },
        { &relay, true, true },
        { &relay, false, true }, // the relay's command ended, the LAN's still runs
        { &lan, false, false },
        { &relay, true, true },
        { &relay, false, false },
    };
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(index++);
        step.leg->execActiveChanged(step.active);
        ASSERT_TRUE(test::pumpUntil([&] { return host.execActive() == step.expected; }, 5s));
        test::drainEvents();
        EXPECT_EQ(host.execActive(), step.expected);
    }
}

} // namespace
} // namespace kovra
