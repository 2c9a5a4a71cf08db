// LAN join nudges against the stand-in media server in process: the server's join lines and an
// unannounced sender each make the host ask the server to announce the viewer again.
#include "app/account/lan_auth.h"
#include "app/host/host_controller.h"
#include "app/host/lan_join_watch.h"
#include "app/host/local_server.h"
#include "in_process_server.h"
#include "kovra_build_paths.h"
#include "platform/sim/sim_permissions.h"
#include "signal_test_client.h"
#include "support/async_wait.h"
#include "support/free_port.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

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
        EXPECT_EQ(LanServerJoinWatch::join(c.line, room), c.want) << c.line;

    // Text before the phrase (a tab-separated log line) is fine; text after the object is not; an
    // empty participant id is no join. Every line break character splits lines.
    const std::string active = "participant active";
    const std::string good = R"({"room":"kovra-0123456789ab","participant":"v","participantID":"PA_9"})";
    EXPECT_TRUE(LanServerJoinWatch::join("t\tINFO\t" + active + "\t" + good, room));
    EXPECT_FALSE(LanServerJoinWatch::join(active + " " + good + " tail", room));
    EXPECT_FALSE(LanServerJoinWatch::join(
        active + R"( {"room":"kovra-0123456789ab","participant":"v","participantID":""})", room));
    const std::string line = active + " " + good;
    EXPECT_EQ(
        LanServerJoinWatch::joins(line + "\r" + line + "\u2028" + line + "\xC2\x85\n\n" + line, room).size(),
        4u);
}

// The watch on real files: the tail only, a line written in two pieces, each participant once,
// across a rename rotation and a truncation, a file that appears late, and nothing after stop.
struct JoinWatchFiles : ::testing::Test {
    kovra::test::TempHome home;
    std::filesystem::path log = std::filesystem::path(home.path().toStdString()) / "server.log";
    std::vector<LanServerJoinWatch::Join> seen;
    const std::string room = "kovra-0123456789ab";

    static std::string activeLine(const std::string& identity, const std::string& room = "kovra-0123456789ab")
    {
        return "2026-12-18T10:00:00.000Z participant active {\"room\":\"" + room + "\",\"participant\":\""
            + identity + "\",\"participantID\":\"PA_" + identity + "\"}\n";
    }
    void append(const std::string& text) const
    {
        std::ofstream(log, std::ios::app | std::ios::binary) << text;
    }
    std::unique_ptr<LanServerJoinWatch> watch()
    {
        return std::make_unique<LanServerJoinWatch>(
            log, room, [this](const LanServerJoinWatch::Join& j) { seen.push_back(j); });
    }
    bool seenCount(std::size_t n)
    {
        return kovra::test::pumpUntil([&] { return seen.size() >= n; }, 5s);
    }
    std::vector<std::string> identities() const
    {
        std::vector<std::string> out;
        for (const auto& j : seen)
            out.push_back(j.identity);
        return out;
    }
};

TEST_F(JoinWatchFiles, ReportsEachNewParticipantOnceAcrossRotationAndTruncation)
{
    append(activeLine("before"));
    auto w = watch();
    w->start();
    append(activeLine("a", "kovra-elsewhere"));
    append("participant active {broken\n");
    append(activeLine("a").substr(0, 30));
    kovra::test::pumpUntil([] { return false; }, 150ms);
    EXPECT_TRUE(seen.empty());
    append(activeLine("a").substr(30));
    ASSERT_TRUE(seenCount(1));
    EXPECT_EQ(seen[0], (LanServerJoinWatch::Join { "a", "PA_a" }));
    append(activeLine("a")); // the same id again

    // Rotation by rename: the new file is read from its first byte; "a" is not reported again.
    std::filesystem::rename(log, log.string() + ".1");
    append(activeLine("a") + activeLine("b"));
    ASSERT_TRUE(seenCount(2));

    // Truncation to fewer bytes than were read: reopened from its start at the next notice.
    {
        std::ofstream(log, std::ios::trunc);
    }
    append(activeLine("c"));
    ASSERT_TRUE(seenCount(3));

    // An unterminated run past 256 KiB is dropped; the next complete line still counts.
    append(std::string(300000, 'x'));
    append("\n" + activeLine("d"));
    ASSERT_TRUE(seenCount(4));
    kovra::test::pumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(identities(), (std::vector<std::string> { "a", "b", "c", "d" }));

    w->stop();
    EXPECT_FALSE(w->isOpen());
    append(activeLine("e"));
    kovra::test::pumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(seen.size(), 4u);
}

TEST_F(JoinWatchFiles, AFileThatAppearsLaterIsReadFromItsStart)
{
    auto w = watch();
    w->start();
    EXPECT_FALSE(w->isOpen());
    append(activeLine("late"));
    ASSERT_TRUE(seenCount(1));
    EXPECT_EQ(seen[0].identity, "late");
}

// The real media server (simulated media) writing its log through the host's own launcher: a
// viewer reaching the room is reported once; after the log is rotated by rename and the server
// relaunched, and after the log is truncated under the running server, the next viewers still are.
TEST_F(JoinWatchFiles, TheRealServersJoinLinesAcrossRotationAndTruncation)
{
    const std::string secret = "join-watch-test-secret-of-32-bytes!";
    const auto keyFile = log.parent_path() / "keys.yaml";
    std::ofstream(keyFile) << "kovrakey: \"" << secret << "\"\n";
    ::chmod(keyFile.c_str(), 0600);
    const uint16_t port = kovra::test::freeLoopbackPort();
    std::vector<std::string> launcherLines;
    auto launch = [&] {
        kovra::platform::ProcessSpec job;
        job.program = ZADIVUR_SERVER_PATH;
        job.arguments = { "--bind", "127.0.0.1", "--node-ip", "127.0.0.1", "--port", std::to_string(port),
            "--key-file", keyFile.string(), "--sim-media" };
        return kovra::LocalServerProcess::launch(
            job, "lan", log, false, [&](const std::string& l) { launcherLines.push_back(l); });
    };
    auto viewerJoins = [&](const std::string& identity) {
        auto client = std::make_unique<kovra::test::SignalTestClient>();
        bool open = false;
        for (int i = 0; i < 50 && !open; ++i) {
            open = client->open(kovra::test::legacyUrl(port),
                kovra::test::roomMemberToken(identity, room, "kovrakey", secret), 2000);
            if (!open)
                kovra::test::pumpUntil([] { return false; }, 100ms);
        }
        EXPECT_TRUE(open) << identity;
        EXPECT_TRUE(client->nextOfKind(zadivur::SignalResponse::kJoin, 5000)) << identity;
        zadivur::SignalRequest offer;
        offer.mutable_offer()->set_type("offer");
        offer.mutable_offer()->set_sdp(kovra::test::sdpOffer({}, 1, true));
        client->send(offer);
        return client;
    };

    auto server = launch();
    auto w = watch();
    w->start();
    const auto first = viewerJoins("lan-viewer-1");
    ASSERT_TRUE(seenCount(1)) << launcherLines.size();
    EXPECT_EQ(seen[0].identity, "lan-viewer-1");
    EXPECT_FALSE(seen[0].participantID.empty());

    // Rotation as the host's launcher does it: the log renamed, the server relaunched on a new one.
    kovra::test::waitFor(server->stopAwaiting());
    std::filesystem::rename(log, log.string() + ".1");
    server = launch();
    const auto second = viewerJoins("lan-viewer-2");
    ASSERT_TRUE(seenCount(2));
    EXPECT_EQ(seen[1].identity, "lan-viewer-2");

    // Truncation under the running server: the next join is still reported.
    {
        std::ofstream(log, std::ios::trunc);
    }
    const auto third = viewerJoins("lan-viewer-3");
    ASSERT_TRUE(seenCount(3));
    kovra::test::pumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(identities(), (std::vector<std::string> { "lan-viewer-1", "lan-viewer-2", "lan-viewer-3" }));
    w->stop();
    kovra::test::waitFor(server->stopAwaiting());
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
            << identity << "\",\"participantID\":\"PA_" << identity << "\"}\n";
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
                "join nudge: asked the LAN server to announce lan-viewer on its own join line (HTTP "
                "200 accepted, ");
        },
        10s))
        << (lines.empty() ? "" : lines.back());
    EXPECT_FALSE(logged("join nudge: asked the LAN server to announce mac-host-"));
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
