// kovra-desktop hosting under churn: the host (its own media server and gateway on free loopback
// ports, left to negotiate its codec) on a display drawn by kovra-test-pattern, a viewer window
// (kovra-desktop opened by the host's pairing code) on another, and two scripted viewers that
// join with LAN tokens and leave again. Every cycle kills the host's media server as a crash does
// (SIGKILL), once the host called its last server calm; every third one (the second, the fifth,
// …) another listener takes the port meanwhile and never answers what connects to it. After each
// kill the host serves everyone again: fresh viewers subscribe to its screen and get pictures,
// the window shows the host's screen again, and every codec swap publishes its new track promptly.
//
// The cycle count is KOVRA_CHURN_CYCLES (default 1: the short form the suite runs); the long form,
// KOVRA_STRESS_LONG=1 as for the other stress tests, is 30 cycles (about 40 minutes).
#include "app/account/cloud_endpoints.h"
#include "app/account/lan_auth.h"
#include "app/host/dev_token.h"
#include "app/host/local_server.h"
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
#include "support/desktop_road.h"
#include "support/free_port.h"
#include "support/pattern_display.h"
#include "support/process_tree.h"
#include "support/scripted_viewer.h"
#include "support/temp_home.h"
#include "support/xvfb_server.h"
#include "webrtc/peer_connection.h"
#include "webrtc/runtime.h"
#include "x_client.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <fstream>
#include <regex>

using namespace std::chrono_literals;
using kovra::test::await;
using kovra::test::kCloseMatch;
using kovra::test::pumpUntil;

namespace {

constexpr const char* kDevice = "e2e0000c0a11";
constexpr const char* kRoom = "kovra-e2e0000c0a11";
constexpr const char* kRegistered = "registerDevice: POST /register e2e0000c0a11 -> 200";
constexpr const char* kName = "Churn host";
constexpr const char* kInstallKey = "install-key-of-the-churned-host";
constexpr const char* kBearer = "0badc0ffee0badc0ffee0badc0ffee0badc0ffee0badc0ffee0badc0ffee0bad";
constexpr const char* kCode = "Q4W8ZN";
constexpr const char* kLanSecret = "e2e-lan-secret-of-the-churned-host";
// A codec swap takes its old track down and publishes the new one within this.
constexpr auto kSwapLimit = 15s;

int churnCycles()
{
    bool ok = false;
    const int asked = qEnvironmentVariableIntValue("KOVRA_CHURN_CYCLES", &ok);
    if (ok && asked > 0)
        return std::min(asked, 500);
    return qEnvironmentVariableIntValue("KOVRA_STRESS_LONG") == 1 ? 30 : 1;
}

// The codec swaps the host's output reports, each with the time it was first seen here and when a
// track was next published after it.
class SwapClock {
public:
    void scan(const std::string& output)
    {
        static const std::regex swap("codec negotiation: [^→]+ → .+ \\(viewers="); // "h265 4:4:4" has a blank
        const auto now = std::chrono::steady_clock::now();
        while (true) {
            const size_t eol = output.find('\n', scanned_);
            if (eol == std::string::npos)
                break;
            const std::string line = output.substr(scanned_, eol - scanned_);
            scanned_ = eol + 1;
            if (std::regex_search(line, swap)) {
                // One made while the server is down publishes once the host is back in a room,
                // which the window and the fresh viewers check: it is counted, not timed.
                if (serverDown_)
                    ++untimed_;
                else
                    swaps_.push_back({ line, now, std::nullopt });
            } else if (line.find("PUBLISHED screen track sid=") != std::string::npos) {
                for (auto& s : swaps_)
                    if (!s.published)
                        s.published = now;
            }
        }
    }
    // The first swap that published nothing within the limit (by now, or at all).
    std::optional<std::string> late() const
    {
        const auto now = std::chrono::steady_clock::now();
        for (const auto& s : swaps_) {
            const auto took = (s.published ? *s.published : now) - s.seen;
            if (took > kSwapLimit)
                return s.line + " (no track after "
                    + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(took).count()) + " s)";
        }
        return std::nullopt;
    }
    size_t count() const { return swaps_.size() + untimed_; }
    /// From the kill of the media server until a new one answers.
    void setServerDown(bool down) { serverDown_ = down; }

private:
    struct Swap {
        std::string line;
        std::chrono::steady_clock::time_point seen;
        std::optional<std::chrono::steady_clock::time_point> published;
    };
    size_t scanned_ = 0;
    std::vector<Swap> swaps_;
    bool serverDown_ = false;
    size_t untimed_ = 0;
};

class HostChurnTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        qputenv("GST_REGISTRY", QByteArrayLiteral(KOVRA_E2E_GST_REGISTRY));
        kovra::webrtc::initialize();
        parlane::LocalParticipant::setAudioEngineAvailability(parlane::AudioEngineAvailability::none());
        serverPort_ = kovra::test::freeLoopbackPort();
        gatewayPort_ = kovra::test::freeLoopbackPort();
        while (gatewayPort_ == serverPort_)
            gatewayPort_ = kovra::test::freeLoopbackPort();

        viewerHome_ = new kovra::test::TempHome;
        kovra::cloud::CloudSettings cloudSettings;
        cloudSettings.bearer = kBearer;
        cloud_ = new kovra::cloud::CloudServer(
            cloudSettings, (viewerHome_->path() + "/cloud.json").toStdString());
        cloudOk_ = cloud_->listenPlain(QHostAddress::LocalHost, 0);
        kovra::cloud::DeviceRecord record;
        record.deviceId = kDevice;
        record.installKey = kInstallKey;
        record.name = kName;
        record.platform = "linux";
        cloud_->state().registerDevice(record);
        cloud_->offerPairingCode(kCode, kDevice);
        const std::string pairingBase = "http://127.0.0.1:" + std::to_string(cloud_->port());
        {
            const auto settings = kovra::platform::Defaults::standard();
            settings.setString("device_id_v1", "e2e0000c0b22");
            settings.setString("cloud.pairingBase", pairingBase);
            settings.setBool("cloud.allowPlainForTests", true);
            settings.setString("cloud.bearer", kBearer);
            settings.setString("cloud.defaultRelayUrl", "");
            settings.setBool("viewer.loopbackOnly", true);
            settings.setInteger("viewer.gatewayPort", gatewayPort_);
            settings.setBool("viewer_fullscreen_default", false);
            // Nobody types into the window: the long form outlasts the idle limit that would close it.
            settings.setInteger("viewer.idleClose.min", 0);
        }
        viewerEnv_ = new QProcessEnvironment(QProcessEnvironment::systemEnvironment());

        hostHome_ = new kovra::test::TempHome;
        {
            const auto settings = kovra::platform::Defaults::standard();
            settings.setString("device_id_v1", kDevice);
            settings.setString("install_key_v1", kInstallKey);
            settings.setInteger("host.serverPort", serverPort_);
            settings.setInteger("host.gatewayPort", gatewayPort_);
            settings.setBool("host.loopbackOnly", true);
            settings.setString("cloud.pairingBase", pairingBase);
            settings.setBool("cloud.allowPlainForTests", true);
            settings.setString("cloud.bearer", kBearer);
            settings.setString("cloud.defaultRelayUrl", "");
            settings.setString(kovra::LanAuth::kSecretKey, kLanSecret);
            // A window and two scripted viewers watch at once: the host admits several viewers
            // (otherwise the newest device takes the host and the others are removed).
            settings.setBool("kovra.multiViewer.enabled", true);
        }
        hostDisplay_ = new kovra::test::PatternDisplay(640, 480, 30);
        viewerDisplay_ = new kovra::test::XvfbServer(1024, 768);
        viewerWm_ = kovra::test::startWindowManagerOn(viewerDisplay_->display());
        QProcessEnvironment hostEnv = QProcessEnvironment::systemEnvironment();
        hostEnv.remove(
            QStringLiteral("KOVRA_CODEC")); // negotiated: H.264 first, swaps as viewers come and go
        host_
            = kovra::test::startOn(hostDisplay_->display(), QStringLiteral(KOVRA_DESKTOP_PATH), {}, hostEnv);
    }

    static void TearDownTestSuite()
    {
        kovra::test::endProcess(viewer_);
        kovra::test::endProcess(host_);
        kovra::test::endProcess(viewerWm_);
        delete viewerDisplay_;
        delete hostDisplay_;
        delete cloud_;
        delete hostHome_;
        delete viewerEnv_;
        delete viewerHome_;
    }

    void SetUp() override
    {
        engine_.factory = std::make_shared<kovra::webrtc::PeerConnectionFactory>(
            std::make_shared<parlane::KovraVideoEncoderFactory>(),
            std::make_shared<parlane::KovraVideoDecoderFactory>());
        engine_.loopbackOnly = true;
    }

    void TearDown() override
    {
        if (HasFailure())
            std::fprintf(stderr,
                "--- host output ---\n%s\n--- viewer output ---\n%s\n--- media server log (end) ---\n%s\n",
                output(host_, hostOut_).c_str(), output(viewer_, viewerOut_).c_str(),
                serverLogTail(400).c_str());
    }

    // The last lines of the host's media server log (all its servers append to one file).
    static std::string serverLogTail(size_t lines)
    {
        std::ifstream in(kovra::lanServerLogPath());
        std::deque<std::string> kept;
        for (std::string line; std::getline(in, line);) {
            kept.push_back(std::move(line));
            if (kept.size() > lines)
                kept.pop_front();
        }
        std::string out;
        for (const auto& line : kept)
            out += line + '\n';
        return out;
    }

    static std::string output(QProcess* process, std::string& kept)
    {
        if (process)
            kept += process->readAll().toStdString();
        return kept;
    }
    static std::string hostOutput()
    {
        const std::string& out = output(host_, hostOut_);
        swaps_.scan(out);
        return out;
    }

    static std::optional<pid_t> mediaServer()
    {
        return kovra::test::descendantNamed(pid_t(host_->processId()), "zadivur-server");
    }

    // The host serves, then the viewer opens it by its code and the host approves the request.
    static void openViewer()
    {
        ASSERT_TRUE(hostDisplay_->ok() && viewerDisplay_->ok()) << "Xvfb or kovra-test-pattern did not start";
        ASSERT_TRUE(cloudOk_);
        ASSERT_TRUE(pumpUntil(
            [] {
                hostOutput();
                return mediaServer() && kovra::test::portAnswersOnLoopback(serverPort_)
                    && kovra::test::portAnswersOnLoopback(gatewayPort_);
            },
            60s))
            << "the host did not start its media server and gateway";
        // The host registers under its own name, which titles the session window: waited for, so
        // the window is looked for under the settled name.
        ASSERT_TRUE(pumpUntil([] { return hostOutput().find(kRegistered) != std::string::npos; }, 60s))
            << "the host never registered";
        viewer_ = kovra::test::startOn(viewerDisplay_->display(), QStringLiteral(KOVRA_DESKTOP_PATH),
            { QStringLiteral("--open"), QStringLiteral("127.0.0.1"), QStringLiteral("--pair-code"),
                QString::fromLatin1(kCode).toLower() },
            *viewerEnv_);
        // The host's side of pairing: it lists the waiting request and approves it.
        const auto own = kovra::deviceCredentialsSource();
        kovra::deviceCredentialsSource() = [] { return kovra::DeviceCredentials { kDevice, kInstallKey }; };
        std::optional<std::string> rid;
        pumpUntil(
            [&] {
                const auto waiting = await(kovra::ViewerAPI::incomingPairRequests(), 10s);
                if (!waiting.empty())
                    rid = waiting.front().id;
                else
                    pumpUntil([] { return false; }, 200ms);
                return rid.has_value() || viewer_->state() == QProcess::NotRunning;
            },
            60s);
        const bool approved = rid && await(kovra::ViewerAPI::respondPair(*rid, true), 10s);
        kovra::deviceCredentialsSource() = own;
        ASSERT_TRUE(approved) << "the viewer asked no pairing\n" << output(viewer_, viewerOut_);
    }

    // The session window, titled with the host's name as the pairing service holds it.
    static std::optional<uint32_t> sessionWindow()
    {
        const auto* record = cloud_->state().device(kDevice);
        const QString title = QString::fromStdString(record ? record->name : std::string(kName));
        return kovra::test::findWindow(viewerDisplay_->display(), title, 60s);
    }

    // Whether the window shows a frame of the host's screen from now on (it is subscribed).
    static bool windowShowsTheHost(uint32_t window, std::chrono::milliseconds wait)
    {
        const auto match = kovra::test::matchHostPicture(
            hostDisplay_->display(),
            [&] {
                hostOutput();
                return kovra::glass::grabWindow(viewerDisplay_->display(), window);
            },
            kCloseMatch, wait);
        return match.difference && *match.difference < kCloseMatch;
    }

    // A scripted viewer with a LAN token as the gateway signs them (its own identity, so it takes
    // nobody's place), joined into the host's room; the server may still be coming up.
    std::shared_ptr<kovra::test::ScriptedViewer> joinedViewer(const std::string& identity)
    {
        const std::string token = kovra::DevToken::mint(identity, kRoom, kovra::LanAuth::kApiKey, kLanSecret,
            6, kovra::PublishRight::nothing, std::nullopt,
            nlohmann::json { { "kovra.seat", identity } }.dump());
        const std::string url = "ws://127.0.0.1:" + std::to_string(serverPort_);
        std::shared_ptr<kovra::test::ScriptedViewer> joined;
        std::string lastError;
        pumpUntil(
            [&] {
                hostOutput();
                auto viewer = std::make_shared<kovra::test::ScriptedViewer>(engine_);
                try {
                    await(viewer->join(url, token), 20s);
                } catch (const std::exception& error) {
                    lastError = error.what();
                    pumpUntil([] { return false; }, 500ms);
                    return false;
                }
                joined = viewer;
                return true;
            },
            90s);
        EXPECT_TRUE(joined) << identity << " did not get into the host's room: " << lastError;
        return joined;
    }

    // The lines of the host's media server log that tell of a scripted viewer put out of the room
    // by a later join under its identity: each viewer has an identity of its own, so a fresh one
    // never takes the place of one that stays, nor a retried join that of the one that got in.
    static std::vector<std::string> scriptedViewersReplaced()
    {
        std::ifstream in(kovra::lanServerLogPath());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            if (line.find("identity \"churn-guest") != std::string::npos
                && line.find("\" replaced") != std::string::npos)
                out.push_back(line);
        return out;
    }

    static void leave(std::shared_ptr<kovra::test::ScriptedViewer>& viewer)
    {
        if (!viewer)
            return;
        try {
            await(viewer->leave(), 10s);
        } catch (const std::exception&) {
        }
        viewer.reset();
    }

    // A listener on the server's port that takes connections and never answers them, as another
    // program holding the port would.
    class PortHolder {
    public:
        explicit PortHolder(uint16_t port)
        {
            QObject::connect(&server_, &QTcpServer::newConnection, [this] {
                while (QTcpSocket* socket = server_.nextPendingConnection())
                    held_.push_back(socket);
            });
            // The port comes free once the killed server's socket is gone.
            pumpUntil(
                [&] { return server_.isListening() || server_.listen(QHostAddress::LocalHost, port); }, 10s);
        }
        ~PortHolder() { server_.close(); } // the held connections go with the server
        bool holding() const { return server_.isListening(); }
        size_t accepted() const { return held_.size(); }

    private:
        QTcpServer server_;
        std::vector<QTcpSocket*> held_;
    };

    parlane::RoomEngineOptions engine_;
    static kovra::test::TempHome *viewerHome_, *hostHome_;
    static QProcessEnvironment* viewerEnv_;
    static kovra::cloud::CloudServer* cloud_;
    static bool cloudOk_;
    static kovra::test::PatternDisplay* hostDisplay_;
    static kovra::test::XvfbServer* viewerDisplay_;
    static QProcess *viewerWm_, *host_, *viewer_;
    static uint16_t serverPort_, gatewayPort_;
    static std::string hostOut_, viewerOut_;
    static SwapClock swaps_;
};

kovra::test::TempHome* HostChurnTest::viewerHome_ = nullptr;
kovra::test::TempHome* HostChurnTest::hostHome_ = nullptr;
QProcessEnvironment* HostChurnTest::viewerEnv_ = nullptr;
kovra::cloud::CloudServer* HostChurnTest::cloud_ = nullptr;
bool HostChurnTest::cloudOk_ = false;
kovra::test::PatternDisplay* HostChurnTest::hostDisplay_ = nullptr;
kovra::test::XvfbServer* HostChurnTest::viewerDisplay_ = nullptr;
QProcess* HostChurnTest::viewerWm_ = nullptr;
QProcess* HostChurnTest::host_ = nullptr;
QProcess* HostChurnTest::viewer_ = nullptr;
uint16_t HostChurnTest::serverPort_ = 0;
uint16_t HostChurnTest::gatewayPort_ = 0;
std::string HostChurnTest::hostOut_;
std::string HostChurnTest::viewerOut_;
SwapClock HostChurnTest::swaps_;

TEST_F(HostChurnTest, EveryoneIsServedAgainAfterEachKillOfTheMediaServer)
{
    openViewer();
    if (HasFatalFailure())
        return;
    const auto window = sessionWindow();
    ASSERT_TRUE(window) << "no session window on the viewer's display";
    ASSERT_TRUE(windowShowsTheHost(*window, 90s)) << "the window never showed the host's screen";
    // The window alone declares H.265: the host swaps to it before the scripted viewers (which
    // declare nothing) join, so that every run swaps at least once whatever the timing.
    pumpUntil(
        [] {
            hostOutput();
            return swaps_.count() > 0;
        },
        60s);

    const int cycles = churnCycles();
    std::shared_ptr<kovra::test::ScriptedViewer> stayer;
    size_t lastKill = 0;
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle) + " of " + std::to_string(cycles));
        const auto started = std::chrono::steady_clock::now();
        // Two viewers join; each subscribes to the host's screen and its pictures follow it. Each
        // has its own identity: one that stayed from the last cycle is still in the room.
        auto first = joinedViewer("churn-guest-a" + std::to_string(cycle));
        auto second = joinedViewer("churn-guest-b" + std::to_string(cycle));
        ASSERT_TRUE(first && second);
        for (const auto* viewer : { &first, &second })
            EXPECT_TRUE(kovra::test::picturesFollowTheScreen(**viewer, 10, 3, 60s))
                << "a fresh viewer got no pictures (subscriptions " << (*viewer)->subscriptions() << ")";
        // The window follows the host's screen too (its rejoin after the last kill subscribed).
        EXPECT_TRUE(windowShowsTheHost(*window, 60s)) << "the window did not show the host's screen";
        leave(stayer);
        leave(first);
        // The second one stays in the room across the kill every other cycle.
        if (cycle % 2 == 0)
            leave(second);
        else
            stayer = std::move(second);
        hostOutput();
        if (const auto late = swaps_.late())
            ADD_FAILURE() << "a codec swap published no track in time: " << *late;

        // The host backs off from a server that dies again within a minute of its last heal; each
        // kill comes once it called the server calm again, so every one is healed at once.
        if (cycle > 1) {
            EXPECT_TRUE(pumpUntil(
                [&] {
                    const std::string& out = hostOutput();
                    const size_t calm = out.find("heal: zadivur-server has stayed up", lastKill);
                    return calm != std::string::npos && out.find(" cleared", calm) != std::string::npos;
                },
                120s))
                << "the host never called its new server calm";
        }

        // The server dies as in a crash; every third time another listener takes its port.
        const auto server = mediaServer();
        ASSERT_TRUE(server) << "the host runs no media server";
        const size_t killedAt = hostOutput().size();
        lastKill = killedAt;
        swaps_.setServerDown(true);
        if (cycle % 3 == 2) {
            // The host hears its server's end at once: it is held still until the port is taken,
            // so it finds the port held whatever the timing.
            struct HeldStill {
                pid_t pid;
                ~HeldStill() { ::kill(pid, SIGCONT); }
            } heldStill { pid_t(host_->processId()) };
            ASSERT_EQ(::kill(heldStill.pid, SIGSTOP), 0);
            ASSERT_EQ(::kill(*server, SIGKILL), 0);
            PortHolder holder(serverPort_);
            ASSERT_TRUE(holder.holding()) << "the port did not come free";
            ::kill(heldStill.pid, SIGCONT);
            // The host sees its server gone and the port held by another program, and leaves the
            // port to it (its LAN leg, resuming against the silent port, does not pass for healthy).
            EXPECT_TRUE(pumpUntil(
                [&] { return hostOutput().find("is held by", killedAt) != std::string::npos; }, 30s))
                << "the host did not see its port held";
        } else {
            ASSERT_EQ(::kill(*server, SIGKILL), 0);
        }
        // A new server of the host's listens again.
        ASSERT_TRUE(pumpUntil(
            [&] {
                hostOutput();
                const auto next = mediaServer();
                return next && *next != *server && kovra::test::portAnswersOnLoopback(serverPort_);
            },
            150s))
            << "the host did not start its media server again";
        swaps_.setServerDown(false);
        ASSERT_EQ(host_->state(), QProcess::Running);
        ASSERT_EQ(viewer_->state(), QProcess::Running);
        std::fprintf(stderr, "churn: cycle %d of %d took %lld s\n", cycle, cycles,
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
                    .count()));
    }
    leave(stayer);
    // After the last kill, the window comes back to the host too.
    EXPECT_TRUE(windowShowsTheHost(*window, 60s))
        << "the window did not show the host's screen after the last kill";
    EXPECT_GT(swaps_.count(), 0u) << "the host never swapped its codec";
    if (const auto replaced = scriptedViewersReplaced(); !replaced.empty())
        ADD_FAILURE() << replaced.size()
                      << " scripted viewers were put out by a join under their identity, the "
                      << "first: " << replaced.front();
    if (const auto late = swaps_.late())
        ADD_FAILURE() << "a codec swap published no track in time: " << *late;
}

} // namespace
