// The host-role suites' fixture: kovra-desktop as a child on a private display (Xvfb drawn by
// kovra-test-pattern, or another X server a suite names), with its own media server and gateway
// on free loopback ports and the cloud stand-in, and scripted viewers that join with a LAN token
// from the gateway. One host serves the cases of a process.
#pragma once

#include "app/account/lan_auth.h"
#include "app/feedback/feedback_client.h"
#include "app/host/dev_token.h"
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
#include "platform/displays.h"
#include "support/async_wait.h"
#include "support/free_port.h"
#include "support/pattern_display.h"
#include "support/process_tree.h"
#include "support/scripted_viewer.h"
#include "support/temp_home.h"
#include "webrtc/peer_connection.h"
#include "webrtc/runtime.h"
#include "x_client.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <xcb/xcb.h>

namespace host_role {

using namespace std::chrono_literals;
using kovra::test::await;
using kovra::test::pumpUntil;

inline constexpr const char* kHostDevice = "e2e0000000ab";
inline constexpr const char* kHostRoom = "kovra-e2e0000000ab";
inline constexpr const char* kBearer = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline constexpr const char* kGrant = "grant-of-the-e2e-viewer";

inline std::optional<pid_t> mediaServerOf(pid_t host)
{
    return kovra::test::descendantNamed(host, "zadivur-server");
}

inline bool acceptsOnLoopback(uint16_t port)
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
        display_ = new kovra::test::PatternDisplay(
            displayWidth_, displayHeight_, 30, false, true, patternBelowWindows_);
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
        // The feedback service takes what the app sends with its built-in ingest key.
        cloud_->feedbackIngestKey = kovra::feedback::Feedback::kBuiltInIngestKey;

        const auto settings = kovra::platform::Defaults::standard();
        settings.setString("device_id_v1", kHostDevice);
        settings.setInteger("host.serverPort", serverPort_);
        settings.setInteger("host.gatewayPort", gatewayPort_);
        settings.setBool("host.loopbackOnly", true);
        settings.setString("cloud.pairingBase", "http://127.0.0.1:" + std::to_string(cloud_->port()));
        settings.setBool("cloud.allowPlainForTests", true);
        settings.setString("cloud.bearer", kBearer);
        settings.setString("cloud.defaultRelayUrl", ""); // no relay leg

        if (prepareDisplay_ && display_->ok())
            prepareDisplay_(hostDisplay());
        startHost();
    }

    /// Starts kovra-desktop (again, after a suite ended the one before).
    static void startHost()
    {
        if (host_ && host_->state() != QProcess::NotRunning) {
            host_->kill();
            host_->waitForFinished(5000);
        }
        delete host_;
        host_ = new QProcess;
        host_->setProgram(hostProgram_.isEmpty() ? QStringLiteral(KOVRA_DESKTOP_PATH) : hostProgram_);
        if (!hostDesktopEntry_.empty()) {
            // As a desktop's menu starts it: gio reads the entry and runs its command line in a
            // process of its own (not this one's child); its output goes to the suite's file.
            QStringList command = hostLaunchWrap_;
            command << QStringLiteral("sh") << QStringLiteral("-c")
                    << hostLaunchBefore_ + QStringLiteral("exec gio launch \"$0\" >>\"$1\" 2>&1")
                    << QString::fromStdString(hostDesktopEntry_.string())
                    << QString::fromStdString(hostLog_.string());
            host_->setProgram(command.takeFirst());
            host_->setArguments(command);
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(hostDisplay()));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        for (const auto& [name, value] : hostExtraEnv_)
            env.insert(name, value);
        output_.clear();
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
        // A program may run several suites one after another: the next one starts afresh.
        delete std::exchange(host_, nullptr);
        delete std::exchange(cloud_, nullptr);
        delete std::exchange(display_, nullptr);
        delete std::exchange(home_, nullptr);
        output_.clear();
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
        for (auto* viewer : { &viewer_, &secondViewer_ }) {
            if (!*viewer)
                continue;
            try {
                await((*viewer)->leave(), 10s);
            } catch (const std::exception&) {
            }
            viewer->reset();
        }
        if (HasFailure() || qEnvironmentVariableIsSet("E2E_TEST_DEBUG_LOG"))
            std::fprintf(stderr, "--- host output ---\n%s\n", hostOutput().c_str());
    }

    static std::string hostOutput()
    {
        if (!hostLog_.empty()) {
            std::ifstream in(hostLog_, std::ios::binary);
            output_.assign(std::istreambuf_iterator<char>(in), {});
            return output_;
        }
        output_ += host_->readAll().toStdString();
        return output_;
    }

    /// The running host: the copy of `hostExe_` when a suite names it, else the child.
    static pid_t hostPid()
    {
        if (!hostExe_.empty()) {
            const auto running = kovra::test::runningFrom(hostExe_);
            return running.empty() ? 0 : running.front();
        }
        return pid_t(host_->processId());
    }

    // The LAN credentials as the viewer's connection code gets them from the gateway, asked again
    // while the host is still coming up; `personOpen` marks the ask a person's own open.
    static std::optional<kovra::NativeSeatCreds> lanCredentials(
        std::chrono::milliseconds limit, bool personOpen = false)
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
                                            device, false, kovra::cloud::sha256Hex(kGrant), personOpen),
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

    // A viewer in the host's room on fresh LAN credentials; the server may still be starting (the
    // host gives it no readiness probe), so a refused join is tried again for a while.
    std::shared_ptr<kovra::test::ScriptedViewer> joinedViewer(
        bool personOpen = false, bool singlePeerConnection = false)
    {
        const auto creds = lanCredentials(60s, personOpen);
        EXPECT_TRUE(creds) << "the gateway handed out no LAN token";
        if (!creds)
            return nullptr;
        EXPECT_EQ(creds->ws, "ws://127.0.0.1:" + std::to_string(serverPort_));
        std::string lastError;
        std::shared_ptr<kovra::test::ScriptedViewer> joined;
        pumpUntil(
            [&] {
                auto viewer = std::make_shared<kovra::test::ScriptedViewer>(engine_);
                try {
                    await(viewer->join(creds->ws, creds->token, singlePeerConnection), 20s);
                } catch (const std::exception& error) {
                    lastError = error.what();
                    pumpUntil([] { return false; }, 300ms);
                    return false;
                }
                joined = viewer;
                return true;
            },
            90s);
        EXPECT_TRUE(joined) << "the viewer did not get into the host's room: " << lastError;
        return joined;
    }

    void joinViewer() { viewer_ = joinedViewer(); }

    void healsAnEarlyKill(const std::string& killAt);

    // Sends one control message to the host and waits until it left.
    static void send(kovra::test::ScriptedViewer& viewer, const nlohmann::json& message)
    {
        await(viewer.sendJson(message), 10s);
    }

    // The viewer's identity in the room: each LAN seat has one of its own ("lan-viewer-…").
    static std::string identityOf(const kovra::test::ScriptedViewer& viewer)
    {
        const auto local = viewer.room() ? viewer.room()->localParticipant() : nullptr;
        return local && local->identity() ? local->identity()->stringValue() : "";
    }

    // The JSON messages of one type the viewer received, in order.
    static std::vector<nlohmann::json> received(
        const kovra::test::ScriptedViewer& viewer, const std::string& type)
    {
        std::vector<nlohmann::json> out;
        for (const auto& m : viewer.messages()) {
            if (m.type == type)
                out.push_back(nlohmann::json::parse(m.data, nullptr, false));
        }
        return out;
    }

    // Asks for the floor and waits until the host announces the viewer as its holder.
    // Asks for the floor until the host names the viewer its holder: an ask that reaches a host
    // whose input channel is not ready yet is not answered, as a real viewer's first ask may not be.
    static bool takeFloor(kovra::test::ScriptedViewer& viewer)
    {
        const std::string me = identityOf(viewer);
        const auto named = [&] {
            for (const auto& floor : received(viewer, "floor")) {
                if (!me.empty() && floor.value("holder", nlohmann::json()) == me)
                    return true;
            }
            return false;
        };
        for (int ask = 0; ask < 4; ++ask) {
            send(viewer, { { "t", "floor" }, { "a", "take" } });
            if (pumpUntil(named, 5s))
                return true;
        }
        return false;
    }

    // The host's LAN secret, read from its pairing file.
    static std::optional<std::string> hostSecret()
    {
        QFile mirror(QString::fromStdString(kovra::LanAuth::mirrorFile().string()));
        if (!mirror.open(QIODevice::ReadOnly))
            return std::nullopt;
        const auto keys = nlohmann::json::parse(mirror.readAll().toStdString(), nullptr, false);
        if (!keys.is_object() || !keys.contains("secret") || !keys["secret"].is_string())
            return std::nullopt;
        return keys["secret"].get<std::string>();
    }

    // The participants (identity → sid) of the host's room as the media server's room service
    // lists them, asked with an admin token signed by the host's LAN secret (from its pairing file).
    static std::optional<std::map<std::string, std::string>> roomParticipants()
    {
        const auto secret = hostSecret();
        if (!secret)
            return std::nullopt;
        QNetworkRequest request(
            QUrl(QStringLiteral("http://127.0.0.1:%1/twirp/zadivur.RoomService/ListParticipants")
                     .arg(serverPort_)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        request.setRawHeader("Authorization",
            QByteArray::fromStdString(
                "Bearer " + kovra::DevToken::mintAdmin(kHostRoom, kovra::LanAuth::kApiKey, *secret, 5)));
        request.setTransferTimeout(5000);
        QNetworkAccessManager manager;
        const QByteArray body = QByteArray::fromStdString(nlohmann::json { { "room", kHostRoom } }.dump());
        std::unique_ptr<QNetworkReply> reply(manager.post(request, body));
        if (!pumpUntil([&] { return reply->isFinished(); }, 10s) || reply->error() != QNetworkReply::NoError)
            return std::nullopt;
        const auto listing = nlohmann::json::parse(reply->readAll().toStdString(), nullptr, false);
        if (!listing.is_object())
            return std::nullopt;
        std::map<std::string, std::string> out;
        for (const auto& p : listing.value("participants", nlohmann::json::array()))
            out[p.value("identity", "")] = p.value("sid", "");
        return out;
    }

    // The host's media server and gateway listen (each case may be the first in its process).
    static void waitUntilHostServes()
    {
        ASSERT_TRUE(pumpUntil(
            [] {
                return mediaServerOf(hostPid()) && acceptsOnLoopback(serverPort_)
                    && acceptsOnLoopback(gatewayPort_);
            },
            60s))
            << "the host did not start its media server and gateway\n"
            << hostOutput();
    }

    inline static kovra::test::TempHome* home_ = nullptr;
    inline static kovra::test::PatternDisplay* display_ = nullptr;
    inline static kovra::cloud::CloudServer* cloud_ = nullptr;
    inline static bool cloudOk_ = false;
    inline static QProcess* host_ = nullptr;
    inline static uint16_t serverPort_ = 0;
    inline static uint16_t gatewayPort_ = 0;
    inline static std::string output_;
    /// The display the host runs on: the pattern's Xvfb unless a suite names another server.
    static std::string hostDisplay() { return hostDisplay_.empty() ? display_->display() : hostDisplay_; }
    inline static std::string hostDisplay_;
    /// Run on the host's display before the host starts, by suites that need more of the desktop.
    inline static std::function<void(const std::string& display)> prepareDisplay_;
    /// Added to the host's environment by suites that need more of the desktop.
    inline static std::map<QString, QString> hostExtraEnv_;
    /// The kovra-desktop the host runs: the build's unless a suite names another (an installed copy).
    inline static QString hostProgram_;
    /// Set by suites that start the host from its desktop entry (through gio): the entry, the file
    /// its output goes to and the program whose running copy is the host.
    inline static std::filesystem::path hostDesktopEntry_, hostLog_, hostExe_;
    /// A program the desktop's launch runs under (its arguments first), and shell words run
    /// before it (ending in "&& "): a suite's changes to the machine the copy sees.
    inline static QStringList hostLaunchWrap_;
    inline static QString hostLaunchBefore_;
    /// The pattern display's size.
    inline static int displayWidth_ = 640, displayHeight_ = 480;
    /// The pattern as the desktop's background, under the host's windows, rather than over them.
    inline static bool patternBelowWindows_ = false;
    parlane::RoomEngineOptions engine_;
    std::shared_ptr<kovra::test::ScriptedViewer> viewer_;
    std::shared_ptr<kovra::test::ScriptedViewer> secondViewer_;
};

} // namespace host_role
