// The host controller with the real media server on its fixed port: these cases hold the port
// lock, so no two of them run at once.
#include "app/host/dev_token.h"
#include "app/host/host_controller.h"
#include "app/host/lan_auth.h"
#include "platform/sim/sim_permissions.h"
#include "signal_test_client.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using kovra::HostController;
using namespace std::chrono_literals;

namespace {

TEST(HostServerE2E, HostStartsTheMediaServerOnItsDefaultPortAndAPeerJoins)
{
    kovra::test::TempHome home;
    const std::filesystem::path root { home.path().toStdString() };
    std::vector<std::string> lines;
    HostController::Services s { kovra::platform::Defaults(root / "config" / "KovraDesktop.ini") };
    s.log = [&](const std::string& line) { lines.push_back(line); };
    s.quitLog = s.log;
    s.permissions = std::make_shared<kovra::platform::SimPermissions>();
    s.deviceId = "0123456789ab";
    s.serverDirectory = std::filesystem::path(ZADIVUR_SERVER_PATH).parent_path();
    s.environment = kovra::platform::currentEnvironment();
    HostController host(s);
    host.startServer();
    ASSERT_TRUE(host.hasServer()) << (lines.empty() ? "" : lines.back());

    // The host passes no port: the server must listen on 7880 with the keys the host handed it.
    const std::string secret = kovra::LanAuth::secret(s.defaults, kovra::LanAuth::mirrorFile(), s.log);
    const std::string token
        = kovra::DevToken::mint("mac-host-0123456789ab", host.room(), "kovrakey", secret, 24, true);
    kovra::test::SignalTestClient peer;
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return peer.open(kovra::test::legacyUrl(7880), token, 500); }, 10s));
    const auto join = peer.nextOfKind(zadivur::SignalResponse::kJoin, 5000);
    ASSERT_TRUE(join.has_value());
    EXPECT_EQ(join->join().room().name(), host.room());

    // The room service takes the host's admin token for this room: the roster names the peer, and
    // an unknown room is a 404.
    const auto listParticipants = [&](const std::string& room) {
        const std::string body = "{\"room\":\"" + room + "\"}";
        const std::string request
            = "POST /twirp/zadivur.RoomService/ListParticipants HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "Content-Type: application/json\r\nAuthorization: Bearer "
            + kovra::DevToken::mintAdmin(room, "kovrakey", secret, 5)
            + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        return kovra::test::rawHttp(7880, QByteArray::fromStdString(request)).toStdString();
    };
    const std::string roster = listParticipants(host.room());
    EXPECT_EQ(roster.rfind("HTTP/1.1 200", 0), 0u) << roster;
    EXPECT_NE(roster.find("\"identity\":\"mac-host-0123456789ab\""), std::string::npos) << roster;
    EXPECT_EQ(listParticipants("kovra-nobody").rfind("HTTP/1.1 404", 0), 0u);

    // A token signed with another secret is refused.
    kovra::test::SignalTestClient stranger;
    const std::string forged = kovra::DevToken::mint("x", host.room(), "kovrakey", secret + "x", 1, true);
    EXPECT_FALSE(stranger.open(kovra::test::legacyUrl(7880), forged, 2000)
        && stranger.nextOfKind(zadivur::SignalResponse::kJoin, 1000).has_value());

    const pid_t pid = host.serverPid();
    host.stopServerOnQuit(1000ms);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                  "quit: bundled server (pid " + std::to_string(pid) + ") exited"),
        lines.end());
}

} // namespace
