// LAN join nudges against the stand-in media server in process: the server's join lines and an
// unannounced sender each make the host ask the server to announce the viewer again.
#include "app/host/host_controller.h"
#include "app/host/lan_auth.h"
#include "app/host/lan_join_watch.h"
#include "in_process_server.h"
#include "platform/sim/sim_permissions.h"
#include "signal_test_client.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>

using kovra::HostController;
using kovra::LanServerJoinWatch;
using namespace std::chrono_literals;

namespace {

TEST(LanServerJoinWatch, ReadsTheJoinsOfItsRoomOnly)
{
    const std::string room = "kovra-0123456789ab";
    struct Case {
        std::string line;
        std::optional<LanServerJoinWatch::Join> want;
    };
    const Case cases[] = {
        { R"(2026-12-17T03:00:00.000Z participant active {"room":"kovra-0123456789ab","participant":"lan-viewer","participantID":"PA_1"})",
            LanServerJoinWatch::Join { "lan-viewer", "PA_1" } },
        { R"(2026-12-17T03:00:00.000Z participant active {"room":"kovra-other","participant":"lan-viewer"})",
            std::nullopt },
        { R"(2026-12-17T03:00:00.000Z participant active {"room":"kovra-0123456789ab","participant":""})",
            std::nullopt },
        { R"(2026-12-17T03:00:00.000Z participant active {"room":"kovra-0123456789ab")", std::nullopt },
        { R"(2026-12-17T03:00:00.000Z participant joined {"room":"kovra-0123456789ab","participant":"x"})",
            std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(LanServerJoinWatch::parseLine(c.line, room), c.want) << c.line;
}

class NudgedLanLeg : public kovra::HostLeg {
public:
    QCoro::Task<> shutdown() override { co_return; }
    QCoro::Task<> leaveRoomForQuit() override { co_return; }
};

struct JoinNudgeFixture : ::testing::Test {
    kovra::test::TempHome home;
    std::filesystem::path root { home.path().toStdString() };
    std::filesystem::path serverLog = root / "lan-server.log";
    std::vector<std::string> lines;
    std::unique_ptr<HostController> host;
    std::unique_ptr<kovra::test::InProcessServer> server;
    static constexpr std::uint64_t lanKey = 7;

    void SetUp() override
    {
        HostController::Services s { kovra::platform::Defaults(root / "config" / "KovraDesktop.ini") };
        s.log = [this](const std::string& line) { lines.push_back(line); };
        s.quitLog = s.log;
        s.permissions = std::make_shared<kovra::platform::SimPermissions>();
        s.deviceId = "0123456789ab";
        s.serverLog = serverLog;
        kovra::test::InProcessServer::Options options;
        options.media = kovra::test::InProcessServer::Media::simulated;
        options.room = "kovra-0123456789ab";
        options.secret = kovra::LanAuth::secret(s.defaults, kovra::LanAuth::mirrorFile(), s.log);
        server = std::make_unique<kovra::test::InProcessServer>(options);
        ASSERT_TRUE(server->start());
        s.serverPort = server->port();
        std::ofstream(serverLog) << "2026-12-17T02:59:59.000Z an earlier run\n";
        host = std::make_unique<HostController>(s);
        auto lan = std::make_shared<NudgedLanLeg>();
        lan->tallyKey = lanKey;
        host->setLanLeg(lan);
    }

    void serverSays(const std::string& identity, const std::string& room = "kovra-0123456789ab")
    {
        std::ofstream(serverLog, std::ios::app)
            << "2026-12-17T03:00:00.000Z participant active {\"room\":\"" << room << "\",\"participant\":\""
            << identity << "\",\"participantID\":\"PA_x\"}\n";
    }

    bool logged(const std::string& prefix) const
    {
        return std::any_of(
            lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
};

TEST_F(JoinNudgeFixture, TheServersJoinLineAndAnUnannouncedSenderAnnounceTheViewer)
{
    kovra::test::SignalTestClient viewer;
    ASSERT_TRUE(viewer.open(kovra::test::legacyUrl(server->port()), server->memberToken("lan-viewer"), 5000));

    // A packet report of a leg that is not the LAN leg starts nothing: only the host's own server
    // can announce a sender again.
    host->legEvents(99, true).unannouncedSender({});
    kovra::test::pumpUntil([] { return false; }, 100ms);
    EXPECT_FALSE(logged("join nudge:"));

    // The LAN leg's report: the roster is asked first and the viewer the room does not list is
    // announced.
    host->legEvents(lanKey, false).unannouncedSender({});
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return logged("join nudge: asked the server to announce lan-viewer (HTTP 200 accepted, "); },
        10s))
        << (lines.empty() ? "" : lines.back());

    // Join lines: of another room, of a host leg, and of the viewer; only the last is nudged.
    host->installJoinNudge(host->room());
    serverSays("lan-viewer", "kovra-elsewhere");
    serverSays("mac-host-0123456789ab");
    serverSays("lan-viewer");
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] {
            return logged(
                "join nudge: asked the Wi-Fi server to announce lan-viewer on its own join line (HTTP "
                "200 accepted, ");
        },
        10s))
        << (lines.empty() ? "" : lines.back());
    EXPECT_FALSE(logged("join nudge: asked the Wi-Fi server to announce mac-host-"));
}

TEST_F(JoinNudgeFixture, ARosterThatDoesNotAnswerEndsThePacketNudge)
{
    host->nudgeUnannouncedSender({}, "kovra-no-such-room");
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return logged("join nudge: NOT MEASURED, the server's roster did not answer (HTTP 404)"); },
        10s))
        << (lines.empty() ? "" : lines.back());
    // A second packet soon after starts nothing while the clock is fresh; later it may ask again.
    host->setLanLeg(nullptr);
    host->nudgeUnannouncedSender({}, "kovra-no-such-room");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                  [](const std::string& l) { return l.rfind("join nudge:", 0) == 0; }),
        1);
}

} // namespace
