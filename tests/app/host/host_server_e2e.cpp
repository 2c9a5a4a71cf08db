// The host controller with the real media server on its fixed port: these cases hold the port
// lock, so no two of them run at once.
#include "app/account/lan_auth.h"
#include "app/host/dev_token.h"
#include "app/host/host_controller.h"
#include "kovra_build_paths.h"
#include "platform/sim/sim_permissions.h"
#include "signal_test_client.h"
#include "support/async_wait.h"
#include "support/executable_copy.h"
#include "support/free_port.h"
#include "support/temp_home.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <csignal>
#include <filesystem>
#include <memory>

using kovra::HostController;
using namespace std::chrono_literals;

namespace {

// The servers run from a copy of the executable: a kovra-desktop another test starts meanwhile
// reaps every LAN server of its own executable whose parent is not an app (an orphan), and these
// servers' parent is the test.
std::filesystem::path serverFolder()
{
    return kovra::test::executableCopy(ZADIVUR_SERVER_PATH).parent_path();
}

TEST(HostServerE2E, HostStartsTheMediaServerOnItsDefaultPortAndAPeerJoins)
{
    kovra::test::TempHome home;
    const std::filesystem::path root { home.path().toStdString() };
    // A server's stop may still log after the case: into a sink that outlives it.
    const auto sink = std::make_shared<std::vector<std::string>>();
    std::vector<std::string>& lines = *sink;
    HostController::Services s { kovra::platform::Defaults(root / "config" / "KovraDesktop.ini") };
    s.log = [sink](const std::string& line) { sink->push_back(line); };
    s.quitLog = s.log;
    s.permissions = std::make_shared<kovra::platform::SimPermissions>();
    s.deviceId = "0123456789ab";
    s.serverDirectory = serverFolder();
    s.environment = kovra::platform::currentEnvironment();
    HostController host(s);
    host.startServer();
    ASSERT_TRUE(host.hasServer()) << (lines.empty() ? "" : lines.back());

    // The host passes no port: the server must listen on 7880 with the keys the host handed it.
    const std::string secret = kovra::LanAuth::secret(s.defaults, kovra::LanAuth::mirrorFile(), s.log);
    const std::string token = kovra::DevToken::mint(
        "mac-host-0123456789ab", host.room(), "kovrakey", secret, 24, kovra::PublishRight::anything);
    kovra::test::SignalTestClient peer;
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return peer.open(kovra::test::legacyUrl(7880), token, 3000); }, 20s));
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
    const std::string forged
        = kovra::DevToken::mint("x", host.room(), "kovrakey", secret + "x", 1, kovra::PublishRight::anything);
    EXPECT_FALSE(stranger.open(kovra::test::legacyUrl(7880), forged, 2000)
        && stranger.nextOfKind(zadivur::SignalResponse::kJoin, 1000).has_value());

    const pid_t pid = host.serverPid();
    host.stopServerOnQuit(5000ms); // returns as soon as the server exits
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                  "quit: bundled server (pid " + std::to_string(pid) + ") exited"),
        lines.end());
}

// The cable leg as its publisher plugs in: a raw peer joined with the host's token and URL.
class PeerLeg : public kovra::HostLeg {
public:
    QCoro::Task<> shutdown() override
    {
        peer.close();
        co_return;
    }
    QCoro::Task<> leaveRoomForQuit() override { return shutdown(); }
    kovra::LegHealth health() const override { return { false, false, true, false, false }; }
    // A capture of its own, whose standby the host sets.
    const void* captureIdentity() const override { return this; }
    void setCaptureStandby(bool on) override { standby.push_back(on); }
    kovra::test::SignalTestClient peer;
    std::vector<bool> standby;
};

bool acceptsOn(const char* address, uint16_t port)
{
    QTcpSocket socket;
    socket.connectToHost(QString::fromLatin1(address), port);
    return socket.waitForConnected(500);
}

// A host of the cable cases: its settings under `root`, its log lines into `sink` (which outlives
// the case: a server's stop may still log after it), its leg's warm-up short.
HostController::Services cableServices(
    const std::filesystem::path& root, const std::shared_ptr<std::vector<std::string>>& sink)
{
    HostController::Services s { kovra::platform::Defaults(root / "config" / "KovraDesktop.ini") };
    s.log = [sink](const std::string& line) { sink->push_back(line); };
    s.quitLog = s.log;
    s.permissions = std::make_shared<kovra::platform::SimPermissions>();
    s.deviceId = "0123456789ab";
    s.serverDirectory = serverFolder();
    s.environment = kovra::platform::currentEnvironment();
    s.timings.cableWarmup = 50ms;
    // Ports of its own: the product's 7890 and 7891 on the bridge address would be shared by every
    // copy of the suite on this machine (a second run's server ends at once, "address in use").
    s.cablePort = kovra::test::freeLoopbackPort();
    s.cableRtcPort = kovra::test::freeLoopbackPort();
    return s;
}

TEST(HostServerE2E, CableLegRunsItsOwnServerOnTheBridgeAddressAndEndsAtQuit)
{
    kovra::test::TempHome home;
    const std::filesystem::path root { home.path().toStdString() };
    // A server's stop may still log after the case: into a sink that outlives it.
    const auto sink = std::make_shared<std::vector<std::string>>();
    std::vector<std::string>& lines = *sink;
    HostController::Services s = cableServices(root, sink);
    std::vector<kovra::LegJoin> joins;
    std::optional<zadivur::SignalResponse> joined;
    std::shared_ptr<PeerLeg> made;
    s.hooks.joinLeg = [&](kovra::LegJoin join) -> QCoro::Task<std::shared_ptr<kovra::HostLeg>> {
        joins.push_back(join);
        auto leg = std::make_shared<PeerLeg>();
        made = leg;
        QUrl url = kovra::test::legacyUrl(s.cablePort);
        url.setHost(QStringLiteral("127.0.0.2"));
        // No readiness probe: the server has the warm-up to accept joins; retried here for a while
        // (a loaded machine starts it slowly).
        QElapsedTimer trying;
        trying.start();
        while (!leg->peer.open(url, join.token, 3000) && trying.elapsed() < 20000)
            co_await QCoro::sleepFor(200ms);
        joined = leg->peer.nextOfKind(zadivur::SignalResponse::kJoin, 15000);
        co_return joined ? leg : nullptr;
    };
    HostController host(s);

    // Anything but a dotted quad this machine holds never reaches the server's argv.
    for (const char* bad : { "127.0.0.2 --port 1", "127.1", "203.0.113.9", "0x7f.0.0.2", "" }) {
        host.ensureCableLeg(bad);
        EXPECT_FALSE(host.hasCableServer()) << bad;
    }

    host.ensureCableLeg("127.0.0.2");
    ASSERT_TRUE(host.hasCableServer()) << (lines.empty() ? "" : lines.back());
    host.ensureCableLeg("127.0.0.2"); // a second request during the warm-up starts nothing more
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return host.hasCableLeg(); }, 45s)) << [&] {
        std::string all;
        for (const auto& line : lines)
            all += line + "\n";
        return all;
    }();
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0].url, "ws://127.0.0.2:" + std::to_string(s.cablePort));
    EXPECT_EQ(joins[0].identity, "mac-host-cable-0123456789ab");
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->join().room().name(), host.room());
    EXPECT_EQ(host.cableNodeIP(), "127.0.0.2");
    EXPECT_TRUE(acceptsOn("127.0.0.2", s.cablePort));
    EXPECT_FALSE(acceptsOn("127.0.0.1", s.cablePort)) << "bound to the bridge address only";
    ASSERT_TRUE(made);
    EXPECT_EQ(made->standby, std::vector<bool> { true }) << "nobody watches yet: its capture parks at once";

    const pid_t pid = host.cableServerPid();
    EXPECT_TRUE(host.leaveRoomsOnQuit(2500ms));
    host.stopServerOnQuit(5000ms); // returns as soon as the server exits
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                  "quit: bundled server (pid " + std::to_string(pid) + ") exited"),
        lines.end());
    EXPECT_FALSE(host.hasCableServer());
    EXPECT_FALSE(acceptsOn("127.0.0.2", s.cablePort));
}

// A cable publisher that cannot join says why, and the whole leg stops so the next cable token
// request starts it afresh.
TEST(HostServerE2E, ACableLegThatCannotJoinSaysWhyAndStops)
{
    kovra::test::TempHome home;
    const std::filesystem::path root { home.path().toStdString() };
    const auto sink = std::make_shared<std::vector<std::string>>();
    std::vector<std::string>& lines = *sink;
    HostController::Services s = cableServices(root, sink);
    s.hooks.joinLeg = [](kovra::LegJoin join) -> QCoro::Task<std::shared_ptr<kovra::HostLeg>> {
        *join.failure = "the server refused the token";
        co_return std::shared_ptr<kovra::HostLeg>();
    };
    HostController host(s);
    host.ensureCableLeg("127.0.0.2");
    ASSERT_TRUE(host.hasCableServer()) << (lines.empty() ? "" : lines.back());
    EXPECT_TRUE(kovra::test::pumpUntil(
        [&] {
            return std::find(lines.begin(), lines.end(),
                       "cable: leg FAILED to come up: the server refused the token")
                != lines.end();
        },
        15s))
        << (lines.empty() ? "" : lines.back());
    EXPECT_TRUE(kovra::test::pumpUntil([&] { return !host.hasCableServer(); }, 5s));
    EXPECT_FALSE(host.hasCableLeg());
    host.stopServerOnQuit(5000ms);
}

// A cable leg whose publisher dropped out of its room is rejoined on the next cable token request,
// at most once per 15 s; a server that died is found on the next request, which says how it ended
// and starts the whole leg again.
TEST(HostServerE2E, ACableTokenRequestHealsADroppedLegAndRestartsADeadServer)
{
    kovra::test::TempHome home;
    const std::filesystem::path root { home.path().toStdString() };
    const auto sink = std::make_shared<std::vector<std::string>>();
    std::vector<std::string>& lines = *sink;
    HostController::Services s = cableServices(root, sink);
    s.timings.cableHealWarmup = 50ms;
    // A leg that joins at once and is healthy until the case says it dropped.
    struct DroppingLeg : kovra::HostLeg {
        QCoro::Task<> shutdown() override { co_return; }
        QCoro::Task<> leaveRoomForQuit() override { co_return; }
        kovra::LegHealth health() const override
        {
            kovra::LegHealth h;
            h.dropped = dropped;
            h.healthy = !dropped;
            return h;
        }
        bool dropped = false;
    };
    std::vector<std::shared_ptr<DroppingLeg>> legs;
    s.hooks.joinLeg = [&](kovra::LegJoin) -> QCoro::Task<std::shared_ptr<kovra::HostLeg>> {
        auto leg = std::make_shared<DroppingLeg>();
        legs.push_back(leg);
        co_return leg;
    };
    const auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
    const auto allLines = [&] {
        std::string all;
        for (const auto& line : lines)
            all += line + "\n";
        return all;
    };
    const std::string heal
        = "heal: cable publisher out of its room (a cable token was asked for) → rejoining its room on :"
        + std::to_string(s.cablePort);
    HostController host(s);
    host.ensureCableLeg("127.0.0.2");
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return host.hasCableLeg(); }, 45s)) << allLines();

    legs.back()->dropped = true;
    host.ensureCableLeg("127.0.0.2");
    EXPECT_EQ(count(heal), 1) << allLines();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return legs.size() == 2 && host.hasCableLeg(); }, 15s))
        << allLines();
    // The rejoined leg drops again at once: within 15 s of the heal a request heals nothing.
    legs.back()->dropped = true;
    host.ensureCableLeg("127.0.0.2");
    EXPECT_EQ(count(heal), 1) << allLines();

    const pid_t pid = host.cableServerPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const std::string ended = "server: zadivur-server (cable) ended with signal 9";
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] {
            return std::any_of(
                lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(ended); });
        },
        15s))
        << allLines();
    host.ensureCableLeg("127.0.0.2");
    EXPECT_EQ(count("cable: the server process had exited (status 9); restarting the leg"), 1) << allLines();
    ASSERT_TRUE(host.hasCableServer()) << allLines();
    EXPECT_NE(host.cableServerPid(), pid);
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return legs.size() == 3 && host.hasCableLeg(); }, 45s))
        << allLines();

    EXPECT_TRUE(host.leaveRoomsOnQuit(2500ms));
    host.stopServerOnQuit(5000ms);
    EXPECT_FALSE(host.hasCableServer());
}

// A pairing reset while the cable leg is up: its server comes back on the new secret and the leg
// rejoins at once, not on the next viewer token; a token signed with the old secret is refused.
TEST(HostServerE2E, PairingResetBringsTheCableLegBackOnTheNewSecret)
{
    kovra::test::TempHome home;
    const std::filesystem::path root { home.path().toStdString() };
    const auto sink = std::make_shared<std::vector<std::string>>();
    std::vector<std::string>& lines = *sink;
    HostController::Services s = cableServices(root, sink);
    s.timings.restartPause = 10ms;
    s.hooks.start = [] {}; // the LAN and relay legs are not this case's
    std::vector<kovra::LegJoin> joins;
    s.hooks.joinLeg = [&](kovra::LegJoin join) -> QCoro::Task<std::shared_ptr<kovra::HostLeg>> {
        joins.push_back(join);
        auto leg = std::make_shared<PeerLeg>();
        QUrl url = kovra::test::legacyUrl(s.cablePort);
        url.setHost(QStringLiteral("127.0.0.2"));
        QElapsedTimer trying;
        trying.start();
        while (!leg->peer.open(url, join.token, 3000) && trying.elapsed() < 20000)
            co_await QCoro::sleepFor(200ms);
        const bool joined = leg->peer.nextOfKind(zadivur::SignalResponse::kJoin, 15000).has_value();
        co_return joined ? leg : nullptr;
    };
    const auto allLines = [&] {
        std::string all;
        for (const auto& line : lines)
            all += line + "\n";
        return all;
    };
    HostController host(s);
    const std::string old = kovra::LanAuth::secret(s.defaults, kovra::LanAuth::mirrorFile(), s.log);
    host.ensureCableLeg("127.0.0.2");
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return host.hasCableLeg(); }, 45s)) << allLines();
    const pid_t first = host.cableServerPid();

    host.resetPairing();
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return joins.size() == 2 && host.hasCableLeg() && host.cableServerPid() != first; }, 45s))
        << allLines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
            "restart: cable leg was up on 127.0.0.2 → bringing it back now, not on the next viewer token"),
        lines.end());
    const std::string fresh = kovra::LanAuth::secret(s.defaults, kovra::LanAuth::mirrorFile(), s.log);
    ASSERT_NE(fresh, old);

    QUrl cable = kovra::test::legacyUrl(s.cablePort);
    cable.setHost(QStringLiteral("127.0.0.2"));
    kovra::test::SignalTestClient before;
    const std::string stale = kovra::DevToken::mint(
        "paired-before", host.room(), "kovrakey", old, 1, kovra::PublishRight::anything);
    EXPECT_FALSE(before.open(cable, stale, 2000)
        && before.nextOfKind(zadivur::SignalResponse::kJoin, 1000).has_value());
    kovra::test::SignalTestClient after;
    const std::string current = kovra::DevToken::mint(
        "paired-after", host.room(), "kovrakey", fresh, 1, kovra::PublishRight::anything);
    EXPECT_TRUE(after.open(cable, current, 3000)
        && after.nextOfKind(zadivur::SignalResponse::kJoin, 5000).has_value());

    EXPECT_TRUE(host.leaveRoomsOnQuit(2500ms));
    host.stopServerOnQuit(5000ms);
    EXPECT_FALSE(host.hasCableServer());
}

} // namespace
