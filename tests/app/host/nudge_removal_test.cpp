// Nudges from pairing-service replies and viewer removal, against the cloud stand-in and the
// media stand-in's room service.
#include "access_token.h"
#include "app/account/lan_auth.h"
#include "app/account/remote_nudge.h"
#include "app/host/dev_token.h"
#include "app/host/viewer_removal.h"
#include "app/shell/diag_log.h"
#include "cloud_fixture.h"
#include "in_process_server.h"
#include "signal_test_client.h"
#include "support/async_wait.h"

#include <QDateTime>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

TEST(TakenNudgeIds, KeptAcrossLaunchesForADay)
{
    test::TempHome home;
    const auto file = std::filesystem::path(home.path().toStdString()) / "taken.json";
    const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    {
        TakenNudgeIds ids(file);
        EXPECT_TRUE(ids.take("restart-1", t0));
        EXPECT_FALSE(ids.take("restart-1", t0 + 1s));
    }
    TakenNudgeIds relaunched(file); // the app restarted because of that very nudge
    EXPECT_FALSE(relaunched.take("restart-1", t0 + 1h));
    EXPECT_TRUE(relaunched.take("restart-1", t0 + 25h));
}

TEST(RemoteNudge, RunsEachIdOnceAndReportsIt)
{
    test::CloudFixture cloud;
    cloud.registerThisMac();
    auto& state = cloud.server->state();
    const std::string ping = state.addNudge("0a1b2c3d4e5f", "ping", "ipad");
    const std::string unwired = state.addNudge("0a1b2c3d4e5f", "wake-display", "");

    std::vector<std::string> performed;
    RemoteNudge::setPerform([&](std::string action) -> QCoro::Task<std::pair<bool, std::string>> {
        performed.push_back(action);
        co_return std::pair<bool, std::string>(action == "ping", "pong v1 " + std::string(500, 'x'));
    });
    const QByteArray reply = R"({"commands":[{"id":")" + QByteArray::fromStdString(ping)
        + R"(","action":"ping","by":"ipad"},{"id":")" + QByteArray::fromStdString(ping)
        + R"(","action":"ping"},{"id":7,"action":"ping"},{"id":")" + QByteArray::fromStdString(unwired)
        + R"(","action":"wake-display"}]})";
    RemoteNudge::handle(reply);
    RemoteNudge::handle(reply); // the same reply again, as a LAN hint might bring it
    ASSERT_TRUE(test::pumpUntil(
        [&] { return state.nudge(ping)->state == "done" && state.nudge(unwired)->state == "done"; }, 10s));
    EXPECT_EQ(performed, (std::vector<std::string> { "ping", "wake-display" }));
    EXPECT_TRUE(state.nudge(ping)->ok);
    EXPECT_EQ(state.nudge(ping)->note.size(), 200u);
    EXPECT_FALSE(state.nudge(unwired)->ok);
    bool anonymous = false;
    for (const auto& line : DiagLog::shared().lines())
        anonymous |= line.find("nudge: received wake-display id=" + unwired + " by=") != std::string::npos;
    EXPECT_TRUE(anonymous);
    RemoteNudge::setPerform(nullptr);
}

TEST(ViewerRemoval, EndpointsAndBothPaths)
{
    EXPECT_EQ(RemovalEndpoint::base("ws://192.168.1.20"), "http://192.168.1.20:7880");
    EXPECT_EQ(RemovalEndpoint::base("ws://[fe80::1]:7881"), "http://[fe80::1]:7881");
    EXPECT_EQ(RemovalEndpoint::base("wss://relay.example"), "http://127.0.0.1:7880");
    EXPECT_EQ(RemovalEndpoint::base("https://x:1"), "http://127.0.0.1:7880");
    EXPECT_EQ(RemovalEndpoint::base("not a url"), "http://127.0.0.1:7880");

    test::CloudFixture cloud;
    cloud.registerThisMac();
    test::InProcessServer::Options media;
    media.media = test::InProcessServer::Media::simulated;
    media.secret = LanAuth::secret(); // the admin token is the host's own, signed with this
    media.room = "kovra-0a1b2c3d4e5f";
    test::InProcessServer server(media);
    ASSERT_TRUE(server.start());
    test::SignalTestClient viewer;
    ASSERT_TRUE(viewer.open(test::legacyUrl(server.port()), server.joinToken("viewer-1")));
    ASSERT_TRUE(viewer.nextOfKind(zadivur::SignalResponse::kJoin, 5000));
    const std::string leg = "WS://127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(test::await(ViewerRemoval::remove(leg, media.room, "viewer-1")), std::nullopt);
    EXPECT_TRUE(viewer.waitClosed(5000));
    EXPECT_EQ(
        test::await(ViewerRemoval::remove(leg, media.room, "viewer-1")), std::nullopt); // 404: already gone

    const auto hostMinter
        = [](const std::string& room) { return DevToken::mintAdmin(room, "kovrakey", LanAuth::secret(), 5); };
    ViewerRemoval::setAdminTokenMinter([](const std::string&) { return std::string("not-a-token"); });
    const auto refused = test::await(ViewerRemoval::remove(leg, media.room, "viewer-2"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->rfind("lan HTTP 401", 0), 0u) << *refused;

    EXPECT_EQ(
        test::await(ViewerRemoval::remove("WSS://relay.example", media.room, "viewer-3")), std::nullopt);
    EXPECT_EQ(cloud.server->state().drops(media.room), std::vector<std::string> { "viewer-3" });
    cloud.server.reset();
    EXPECT_EQ(test::await(ViewerRemoval::remove("wss://relay.example", media.room, "viewer-4")),
        "relay-unreachable");
    ViewerRemoval::setAdminTokenMinter(hostMinter);
}

} // namespace
} // namespace kovra
