// kovra-desktop in its host role, as a person's machine runs it: the program (a child process on a
// private Xvfb drawn by kovra-test-pattern) starts its own media server and gateway on free
// loopback ports, and a viewer here gets a LAN token from the gateway through the viewer's own
// connection code, joins and decodes the host's screen. Killing the media server is healed by the
// host's watchdog and the picture comes back; quitting the host ends every process it started.
// One host serves the cases of a process; each case waits for it to serve first.
#include "app/viewer/connect/native_seat_creds.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_services.h"
#include "cloud_server.h"
#include "cloud_state.h"
#include "kovra_build_paths.h"
#include "parlane/codec/kovra_video_decoder_factory.h"
#include "parlane/codec/kovra_video_encoder_factory.h"
#include "parlane/participant/local_participant.h"
#include "platform/defaults.h"
#include "support/async_wait.h"
#include "support/free_port.h"
#include "support/pattern_display.h"
#include "support/process_tree.h"
#include "support/scripted_viewer.h"
#include "support/temp_home.h"
#include "webrtc/peer_connection.h"
#include "webrtc/runtime.h"

#include <QDir>
#include <QProcess>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;
using kovra::test::await;
using kovra::test::pumpUntil;

namespace {

constexpr const char* kHostDevice = "e2e0000000ab";
constexpr const char* kHostRoom = "kovra-e2e0000000ab";
constexpr const char* kBearer = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kGrant = "grant-of-the-e2e-viewer";

using kovra::test::descendantsOf;

std::optional<pid_t> mediaServerOf(pid_t host)
{
    return kovra::test::descendantNamed(host, "zadivur-server");
}

std::optional<std::pair<pid_t, std::string>> hostProcessFacts(pid_t pid)
{
    return kovra::test::processFacts(pid);
}

bool acceptsOnLoopback(uint16_t port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(500);
}

class HostRoleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home_ = new kovra::test::TempHome;
        // The media stack's plugin registry is kept beside the test, not in the fresh HOME, so the
        // host and the viewer do not each scan every plugin again on every run.
        qputenv("GST_REGISTRY", QByteArrayLiteral(KOVRA_E2E_GST_REGISTRY));
        kovra::webrtc::initialize();
        parlane::LocalParticipant::setAudioEngineAvailability(parlane::AudioEngineAvailability::none());
        display_ = new kovra::test::PatternDisplay(640, 480, 30);
        serverPort_ = kovra::test::freeLoopbackPort();
        gatewayPort_ = kovra::test::freeLoopbackPort();
        while (gatewayPort_ == serverPort_)
            gatewayPort_ = kovra::test::freeLoopbackPort();

        // The pairing service on loopback: it knows the viewer's grant for the host's room.
        kovra::cloud::CloudSettings cloudSettings;
        cloudSettings.bearer = kBearer;
        cloud_ = new kovra::cloud::CloudServer(cloudSettings, (home_->path() + "/cloud.json").toStdString());
        cloudOk_ = cloud_->listenPlain(QHostAddress::LocalHost, 0);
        cloud_->state().addGrant(kGrant, kHostRoom);

        const auto settings = kovra::platform::Defaults::standard();
        settings.setString("device_id_v1", kHostDevice);
        settings.setInteger("host.serverPort", serverPort_);
        settings.setInteger("host.gatewayPort", gatewayPort_);
        settings.setBool("host.loopbackOnly", true);
        settings.setString("cloud.pairingBase", "http://127.0.0.1:" + std::to_string(cloud_->port()));
        settings.setBool("cloud.allowPlainForTests", true);
        settings.setString("cloud.bearer", kBearer);
        settings.setString("cloud.defaultRelayUrl", ""); // no relay leg

        host_ = new QProcess;
        host_->setProgram(QStringLiteral(KOVRA_DESKTOP_PATH));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display_->display()));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        host_->setProcessEnvironment(env);
        host_->setProcessChannelMode(QProcess::MergedChannels);
        host_->start();
        host_->waitForStarted(10000);
    }

    static void TearDownTestSuite()
    {
        if (host_->state() != QProcess::NotRunning) {
            host_->kill();
            host_->waitForFinished(5000);
        }
        delete host_;
        delete cloud_;
        delete display_;
        delete home_;
    }

    void SetUp() override
    {
        ASSERT_TRUE(display_->ok()) << "Xvfb or kovra-test-pattern did not start";
        ASSERT_TRUE(cloudOk_);
        engine_.factory = std::make_shared<kovra::webrtc::PeerConnectionFactory>(
            std::make_shared<parlane::KovraVideoEncoderFactory>(),
            std::make_shared<parlane::KovraVideoDecoderFactory>());
        engine_.loopbackOnly = true;
        // The viewer finds the host by its published address alone: no multicast browsing here.
        kovra::LANBrowser::shared().setBrowser(std::make_unique<kovra::platform::SimBonjourBrowser>());
        auto& services = kovra::viewerConnectServices();
        services.gatewayPort = gatewayPort_;
        services.coldRoundWait = 10ms;
    }

    void TearDown() override
    {
        if (viewer_) {
            try {
                await(viewer_->leave(), 10s);
            } catch (const std::exception&) {
            }
            viewer_.reset();
        }
        if (HasFailure())
            std::fprintf(stderr, "--- host output ---\n%s\n", hostOutput().c_str());
    }

    static std::string hostOutput()
    {
        output_ += host_->readAll().toStdString();
        return output_;
    }

    // The LAN credentials as the viewer's connection code gets them from the gateway, asked again
    // while the host is still coming up.
    static std::optional<kovra::NativeSeatCreds> lanCredentials(std::chrono::milliseconds limit)
    {
        kovra::ViewerDevice device;
        device.deviceId = kHostDevice;
        device.name = "E2E host";
        device.room = kHostRoom;
        device.lanIps = std::vector<std::string> { "127.0.0.1" };
        std::optional<kovra::NativeSeatCreds> creds;
        pumpUntil(
            [&] {
                const auto page = await(kovra::ViewerAPI::hostServedConnectURL(
                                            device, false, kovra::cloud::sha256Hex(kGrant), true),
                    20s);
                if (page)
                    creds = kovra::NativeSeat::lookup(page->toString().toStdString());
                else
                    pumpUntil([] { return false; }, 1s); // the gateway limits grant checks a minute
                return creds.has_value();
            },
            limit);
        return creds;
    }

    // Joins the host's room with fresh LAN credentials; the server may still be starting (the
    // host gives it no readiness probe), so a refused join is tried again for a while.
    void joinViewer()
    {
        const auto creds = lanCredentials(60s);
        ASSERT_TRUE(creds) << "the gateway handed out no LAN token";
        EXPECT_EQ(creds->ws, "ws://127.0.0.1:" + std::to_string(serverPort_));
        std::string lastError;
        const bool joined = pumpUntil(
            [&] {
                auto viewer = std::make_shared<kovra::test::ScriptedViewer>(engine_);
                try {
                    await(viewer->join(creds->ws, creds->token), 20s);
                } catch (const std::exception& error) {
                    lastError = error.what();
                    pumpUntil([] { return false; }, 300ms);
                    return false;
                }
                viewer_ = viewer;
                return true;
            },
            90s);
        ASSERT_TRUE(joined) << "the viewer did not get into the host's room: " << lastError;
    }

    // The host's media server and gateway listen (each case may be the first in its process).
    static void waitUntilHostServes()
    {
        ASSERT_TRUE(pumpUntil(
            [] {
                return mediaServerOf(pid_t(host_->processId())) && acceptsOnLoopback(serverPort_)
                    && acceptsOnLoopback(gatewayPort_);
            },
            60s))
            << "the host did not start its media server and gateway\n"
            << hostOutput();
    }

    static kovra::test::TempHome* home_;
    static kovra::test::PatternDisplay* display_;
    static kovra::cloud::CloudServer* cloud_;
    static bool cloudOk_;
    static QProcess* host_;
    static uint16_t serverPort_;
    static uint16_t gatewayPort_;
    static std::string output_;
    parlane::RoomEngineOptions engine_;
    std::shared_ptr<kovra::test::ScriptedViewer> viewer_;
};

kovra::test::TempHome* HostRoleTest::home_ = nullptr;
kovra::test::PatternDisplay* HostRoleTest::display_ = nullptr;
kovra::cloud::CloudServer* HostRoleTest::cloud_ = nullptr;
bool HostRoleTest::cloudOk_ = false;
QProcess* HostRoleTest::host_ = nullptr;
uint16_t HostRoleTest::serverPort_ = 0;
uint16_t HostRoleTest::gatewayPort_ = 0;
std::string HostRoleTest::output_;

TEST_F(HostRoleTest, AViewerWithALanTokenFromTheGatewayWatchesTheHostScreen)
{
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    joinViewer();
    ASSERT_TRUE(viewer_);
    EXPECT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 10, 3, 60s))
        << "frames " << viewer_->pictures().frames;
    EXPECT_EQ(viewer_->pictures().width, 640);
    // The host's own server serves the room, and the host's media server is its child.
    EXPECT_TRUE(mediaServerOf(pid_t(host_->processId())).has_value());
}

TEST_F(HostRoleTest, AKilledMediaServerIsHealedAndThePictureComesBack)
{
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    waitUntilHostServes();
    const auto server = mediaServerOf(pid_t(host_->processId()));
    ASSERT_TRUE(server) << "the host runs no media server";
    ::kill(*server, SIGKILL);

    // The watchdog restarts the host on its next tick; a new server of the host's listens again.
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto next = mediaServerOf(pid_t(host_->processId()));
            return next && *next != *server && acceptsOnLoopback(serverPort_);
        },
        60s));
    EXPECT_NE(hostOutput().find("heal: zadivur-server process died → restart"), std::string::npos);

    // The viewer asks the gateway again, as the viewer app does when its room is gone, and the
    // picture follows the screen once more.
    joinViewer();
    ASSERT_TRUE(viewer_);
    EXPECT_TRUE(kovra::test::picturesFollowTheScreen(*viewer_, 10, 3, 60s))
        << "frames " << viewer_->pictures().frames;
}

TEST_F(HostRoleTest, QuitEndsTheServersAndLeavesNoChildProcess)
{
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    waitUntilHostServes();
    const pid_t host = pid_t(host_->processId());
    const std::vector<pid_t> children = descendantsOf(host);
    ASSERT_FALSE(children.empty()) << "the host started no child";

    ::kill(host, SIGTERM);
    ASSERT_TRUE(host_->waitForFinished(20000));
    EXPECT_EQ(host_->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host_->exitCode(), 0);
    EXPECT_TRUE(pumpUntil(
        [&] {
            return std::none_of(children.begin(), children.end(),
                [](pid_t pid) { return hostProcessFacts(pid).has_value(); });
        },
        10s))
        << "a child of the host outlived it";
    EXPECT_FALSE(acceptsOnLoopback(serverPort_));
    EXPECT_FALSE(acceptsOnLoopback(gatewayPort_));
}

} // namespace
