// The relay token against the cloud stand-in (and the stand-in media server that must accept it),
// the ICE wish and entry, and the failure log's rate.
#include "access_token.h"
#include "app/host/relay_token.h"
#include "app/host/relay_wake_socket.h"
#include "app/shell/diag_log.h"
#include "cloud_fixture.h"
#include "support/async_wait.h"

#include <QDateTime>
#include <gtest/gtest.h>

#include <cstdlib>

namespace kovra {
namespace {

using namespace std::chrono_literals;

int countLines(const std::string& start)
{
    int n = 0;
    for (const auto& line : DiagLog::shared().lines())
        n += line.find(start) != std::string::npos ? 1 : 0;
    return n;
}

TEST(RelayToken, IceWishAndEntry)
{
    EXPECT_EQ(RelayToken::interpretIceWish("OFF"), false);
    EXPECT_EQ(RelayToken::interpretIceWish("Yes"), true);
    EXPECT_EQ(RelayToken::interpretIceWish(" on"), std::nullopt);
    EXPECT_EQ(RelayToken::interpretIceWish("maybe"), std::nullopt);
    EXPECT_EQ(RelayToken::interpretIceWish(std::nullopt), std::nullopt);

    struct Case {
        const char* json;
        std::vector<std::string> urls; // empty: no entry
    };
    const Case cases[] = {
        { R"({"urls":"turns:a:443","username":"u","credential":"c"})", { "turns:a:443" } },
        { R"({"urls":["https://x","stun:s:3478"],"username":"u","credential":"c"})", { "stun:s:3478" } },
        { R"({"urls":["https://x"],"username":"u","credential":"c"})", {} },
        { R"({"urls":["turn:t"],"username":"","credential":"c"})", {} },
        { R"({"urls":["turn:t"],"username":"u"})", {} },
        { R"({"urls":[1],"username":"u","credential":"c"})", {} },
        { R"(["turn:t"])", {} },
    };
    for (const auto& c : cases) {
        const auto value = nlohmann::json::parse(c.json);
        const auto iceServer = RelayIceSpec::parse(&value);
        EXPECT_EQ(iceServer ? iceServer->urls : std::vector<std::string> {}, c.urls) << c.json;
    }
    EXPECT_FALSE(RelayIceSpec::parse(nullptr));

    const std::string refused
        = RelayToken::describe(QNetworkReply::SslHandshakeFailedError, "x", "pair.example");
    EXPECT_EQ(refused.rfind("the token service's certificate was refused (", 0), 0u);
    EXPECT_NE(refused.find("answering for pair.example in its place"), std::string::npos);
    EXPECT_EQ(RelayToken::describe(QNetworkReply::TimeoutError, "timed out", "p"),
        "QNetworkReply " + std::to_string(int(QNetworkReply::TimeoutError)) + ": timed out");
}

TEST(RelayToken, FailureLogIsRateLimited)
{
    RelayToken::resetFailureLog();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i)
        RelayToken::noteFailure("HTTP 503 from the token service", t0 + std::chrono::seconds(i * 60));
    EXPECT_EQ(countLines("relaytoken: mint FAILED: HTTP 503"), 1);
    EXPECT_EQ(countLines("relaytoken: mint still failing"), 0);
    RelayToken::noteFailure(std::nullopt, t0 + std::chrono::seconds(300));
    EXPECT_EQ(
        countLines(
            "relaytoken: mint answered again after 5 failure(s) (last: HTTP 503 from the token service)"),
        1);

    // A different failure 10 s after a logged one is not logged, and starts a new run.
    RelayToken::resetFailureLog();
    const auto t1 = t0 + std::chrono::hours(1);
    RelayToken::noteFailure("HTTP 502 from the token service", t1);
    RelayToken::noteFailure("HTTP 500 from the token service", t1 + std::chrono::seconds(10));
    EXPECT_EQ(countLines("relaytoken: mint FAILED: HTTP 502"), 1);
    EXPECT_EQ(countLines("relaytoken: mint FAILED: HTTP 500"), 0);
    RelayToken::noteFailure(std::nullopt, t1 + std::chrono::seconds(20));
    EXPECT_EQ(
        countLines(
            "relaytoken: mint answered again after 1 failure(s) (last: HTTP 500 from the token service)"),
        1);
}

TEST(RelayToken, MintsTokensTheRelayServerAccepts)
{
    test::CloudFixture cloud;
    cloud.registerThisMac();
    ::unsetenv("KOVRA_RELAY_ICE");
    auto minted = test::await(RelayToken::fetch("publisher", "kovra-0a1b2c3d4e5f", "mac-host-00ff-g1"));
    ASSERT_TRUE(minted);
    EXPECT_EQ(minted->url, "ws://127.0.0.1:1");
    ASSERT_EQ(minted->iceServers.size(), 1u);
    EXPECT_EQ(minted->iceServers[0]->urls(), std::vector<std::string> { "turn:127.0.0.1:3478" });
    const auto check = zadivur_server::verifyAccessToken(
        minted->token, { { "kovrakey", test::kRelaySecret } }, QDateTime::currentSecsSinceEpoch());
    ASSERT_TRUE(check.ok());
    EXPECT_EQ(check.claims.identity, "mac-host-00ff-g1");
    EXPECT_TRUE(check.claims.video.canPublish);

    // Another Mac's room: refused, logged as the status, never thrown.
    RelayToken::resetFailureLog();
    EXPECT_FALSE(test::await(RelayToken::fetch("publisher", "kovra-ffffffffffff", "mac-host-00ff-g2")));
    EXPECT_EQ(countLines("relaytoken: mint FAILED: HTTP 403 from the token service"), 1);
    // The access log names paths only.
    for (const auto& line : cloud.server->accessLog())
        EXPECT_EQ(line, "POST /token " + line.substr(line.rfind(' ') + 1));
}

TEST(RelayWakeSocket, GreetingWakesReplaysAndBackoff)
{
    test::CloudFixture cloud;
    cloud.registerThisMac();
    const std::string room = "kovra-0a1b2c3d4e5f";
    cloud.server->state().holdWake(room); // a viewer asked while no line was open
    RelayWakeSocket::Timings timings;
    timings.ping = 100ms;
    timings.stale = 2s;
    timings.firstBackoff = 200ms;
    RelayWakeSocket line(room, timings);
    std::vector<bool> wakes, health;
    line.onWake = [&](bool replay) { wakes.push_back(replay); };
    line.onHealthChanged = [&](bool healthy) { health.push_back(healthy); };
    line.start();
    ASSERT_TRUE(test::pumpUntil([&] { return line.healthy() && wakes.size() == 1; }, 5s));
    EXPECT_EQ(wakes, std::vector<bool> { true });
    EXPECT_EQ(health.front(), true);

    // A viewer mints a relay token for this room: the open line carries the wake.
    QNetworkRequest request
        = CloudEndpoints::current().jsonRequest(*CloudEndpoints::current().pairingUrl("/token"), 3s);
    auto reply = test::await(sendCloudRequest(request,
        QByteArray(
            R"({"room":")" + QByteArray::fromStdString(room) + R"(","role":"viewer","identity":"v1"})")));
    EXPECT_EQ(reply.status, 200);
    ASSERT_TRUE(test::pumpUntil([&] { return wakes.size() == 2; }, 5s));
    EXPECT_FALSE(wakes[1]);

    // The service goes away: the line is lost and retried on the back-off schedule.
    cloud.server.reset();
    ASSERT_TRUE(test::pumpUntil([&] { return !line.healthy() && line.backoff() >= 400ms; }, 5s));
    line.stop();
    EXPECT_FALSE(line.connecting());
}

TEST(RelayWakeSocket, RefusedHandshakeNamesTheStatus)
{
    test::CloudFixture cloud; // this Mac is not registered: the line is refused
    RelayWakeSocket::Timings timings;
    timings.firstBackoff = 5s;
    RelayWakeSocket line("kovra-0a1b2c3d4e5f", timings);
    line.start();
    // Other cases in this process leave failure lines of their own: wait for this one's.
    const auto named = [] {
        for (const auto& l : DiagLog::shared().lines())
            if (l.find("relay-park: wake line failed: ") != std::string::npos
                && l.find("(HTTP 403); retrying in 5s") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(test::pumpUntil(named, 5s));
    line.stop();
}

} // namespace
} // namespace kovra
