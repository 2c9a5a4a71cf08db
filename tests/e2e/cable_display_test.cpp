// kovra-desktop hosting on the cable: the host in a network namespace whose "bridge0" is one end
// of a veth pair (the other end, also "bridge0", in the viewer's namespace) and whose LAN is an
// Ethernet pair of its own. A viewer there asks the gateway for a cable token, which brings the
// cable leg and its media server up on the bridge address; a scripted viewer in that room asks
// for the cable picture with "cableDisplay", a cable viewer connects with the offer and receives
// the Xvfb display, the shared capture is parked meanwhile, the host refuses what it must, the
// picture ends when the display changes and when its viewer leaves, and no log line carries the
// offer's key. On the Xorg dummy driver, a viewer that names a size gets a screen of its own for
// the picture, gone from the X screen when the picture ends and, after the host was killed, at
// its next launch. Root only (network namespaces); skipped elsewhere.
#include "cable/cable_sealing.h"
#include "cable/cable_viewer.h"
#include "kovra_build_paths.h"
#include "parlane/codec/kovra_video_decoder_factory.h"
#include "parlane/codec/kovra_video_encoder_factory.h"
#include "platform/defaults.h"
#include "support/async_wait.h"
#include "support/desktop_road.h"
#include "support/pattern_display.h"
#include "support/process_tree.h"
#include "support/scripted_viewer.h"
#include "support/temp_home.h"
#include "support/xorg_dummy_server.h"
#include "support/xvfb_room.h"
#include "webrtc/peer_connection.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using kovra::test::await;
using kovra::test::pumpUntil;

namespace {

constexpr const char* kDevice = "cab1e0000074";
constexpr const char* kRoom = "kovra-cab1e0000074";

bool runTool(const QString& program, const QStringList& arguments, std::string* out = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    const bool finished = p.waitForFinished(15000);
    const bool ok = finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (out) {
        *out = p.readAll().toStdString();
        if (!ok) // what went wrong, for the failure message
            *out += !finished ? " [" + p.errorString().toStdString() + "]"
                              : " [exit " + std::to_string(p.exitCode()) + "]";
    }
    return ok;
}

bool ipTool(const QStringList& arguments, std::string* error = nullptr)
{
    return runTool(QStringLiteral("ip"), arguments, error);
}

class CableDisplayTest : public ::testing::Test {
protected:
    // The viewer's grant for this host, as the hash a cable ask carries.
    static std::string grantHash()
    {
        return QCryptographicHash::hash("grant-of-the-cable-viewer", QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    }

    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root; the cable leg is not tested here";
        const QString tag = QString::number(::getpid() % 100000);
        hostNs_ = QStringLiteral("kvcab-h%1").arg(tag);
        viewerNs_ = QStringLiteral("kvcab-v%1").arg(tag);
        std::string error;
        if (!ipTool({ "netns", "add", hostNs_ }, &error))
            GTEST_SKIP() << "network namespaces are not available here (" << error << ")";
        made_ = true;
        ASSERT_TRUE(ipTool({ "netns", "add", viewerNs_ }, &error)) << error;
        const int subnet = 1 + ::getpid() % 250;
        hostAddress_ = "169.254." + std::to_string(subnet) + ".1";
        viewerAddress_ = "169.254." + std::to_string(subnet) + ".2";
        const QString a = QStringLiteral("kvcba%1").arg(tag), b = QStringLiteral("kvcbb%1").arg(tag);
        for (const QStringList& step :
            std::vector<QStringList> { { "link", "add", a, "type", "veth", "peer", "name", b },
                { "link", "set", a, "netns", hostNs_ }, { "link", "set", b, "netns", viewerNs_ },
                { "-n", hostNs_, "link", "set", a, "name", "bridge0" },
                { "-n", viewerNs_, "link", "set", b, "name", "bridge0" },
                { "-n", hostNs_, "addr", "add", QString::fromStdString(hostAddress_ + "/24"), "dev",
                    "bridge0" },
                { "-n", viewerNs_, "addr", "add", QString::fromStdString(viewerAddress_ + "/24"), "dev",
                    "bridge0" },
                { "-n", hostNs_, "link", "set", "bridge0", "up" },
                { "-n", viewerNs_, "link", "set", "bridge0", "up" },
                { "-n", hostNs_, "link", "set", "lo", "up" }, { "-n", viewerNs_, "link", "set", "lo", "up" },
                // The host's LAN: an Ethernet pair of its own, so its gateway comes up.
                { "-n", hostNs_, "link", "add", "eth0", "type", "veth", "peer", "name", "eth1" },
                { "-n", hostNs_, "link", "set", "eth1", "up" },
                { "-n", hostNs_, "link", "set", "eth0", "up" },
                { "-n", hostNs_, "addr", "add", "192.168.74.2/24", "dev", "eth0" } }) {
            if (!ipTool(step, &error))
                GTEST_SKIP() << "no veth pair can be set up here (ip " << step.join(' ').toStdString() << ": "
                             << error << ")";
        }

        home_ = std::make_unique<kovra::test::TempHome>();
        home_->useProductPorts(); // the namespace's own: the ports a person's host takes
        const auto settings = kovra::platform::Defaults::standard();
        settings.setString("device_id_v1", kDevice);
        settings.setString("cloud.defaultRelayUrl", "");
        // A veth is no Thunderbolt cable by its driver: the person names it the cable.
        settings.setString("cable.interfacePrefixes", "bridge0");
        // The pairing service on the host's loopback knows this viewer's grant, which the cable
        // token asks for.
        const uint16_t cloudPort = 18443;
        settings.setString("cloud.pairingBase", "http://127.0.0.1:" + std::to_string(cloudPort));
        settings.setBool("cloud.allowPlainForTests", true);
        settings.setString("cloud.bearer", "cable-display-test");
        {
            QFile state(home_->path() + "/cloud.json");
            ASSERT_TRUE(state.open(QIODevice::WriteOnly));
            state.write(QByteArray::fromStdString(
                nlohmann::json { { "grants", { { grantHash(), kRoom } } } }.dump()));
        }
        if (onXorg()) {
            xorg_ = std::make_unique<kovra::test::XorgDummyServer>();
            if (!xorg_->ok())
                GTEST_SKIP() << "no Xorg with the dummy driver here";
            // Something that keeps changing, so the shared capture has frames to publish.
            pattern_ = kovra::test::startOn(xorg_->display(), QStringLiteral(KOVRA_TEST_PATTERN_PATH),
                { "--fps", "15" }, QProcessEnvironment::systemEnvironment());
        } else {
            display_ = std::make_unique<kovra::test::PatternDisplay>(640, 480, 15, false, true);
            ASSERT_TRUE(display_->ok()) << "Xvfb or kovra-test-pattern did not start";
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("GST_REGISTRY"), QStringLiteral(KOVRA_E2E_GST_REGISTRY));
        QProcessEnvironment cloudEnv = QProcessEnvironment::systemEnvironment();
        cloudEnv.insert("KOVRA_CLOUD_BEARER", "cable-display-test");
        cloudEnv.insert("KOVRA_CLOUD_RELAY_SECRET", "unused");
        hostEnv_ = env;
        cloud_ = kovra::test::startOn(screen(), QStringLiteral("ip"),
            { "netns", "exec", hostNs_, QStringLiteral(KOVRA_CLOUD_PATH), "--bind", "127.0.0.1", "--port",
                QString::number(cloudPort), "--plain", "--state", home_->path() + "/cloud.json" },
            cloudEnv);
        startHost();

        // This thread (the Qt loop's) joins the viewer's namespace: the scripted viewer's and the
        // cable viewer's sockets, and every thread they start, live there.
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target
            = ::open(("/var/run/netns/" + viewerNs_.toStdString()).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_TRUE(original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0);
        ::close(target);
        engine_.factory = std::make_shared<kovra::webrtc::PeerConnectionFactory>(
            std::make_shared<parlane::KovraVideoEncoderFactory>(),
            std::make_shared<parlane::KovraVideoDecoderFactory>());
    }

    void TearDown() override
    {
        for (auto* viewer : { &viewer_ }) {
            if (*viewer) {
                try {
                    await((*viewer)->leave(), 10s);
                } catch (const std::exception&) {
                }
                viewer->reset();
            }
        }
        if (original_ >= 0) {
            ::setns(original_, CLONE_NEWNET);
            ::close(original_);
        }
        if (HasFailure() || std::getenv("KOVRA_E2E_SHOW_HOST"))
            std::fprintf(stderr, "--- host output ---\n%s\n", output().c_str());
        if (HasFailure() && xorg_)
            std::fprintf(stderr, "--- %s\n", xorg_->health().c_str());
        if (host_) {
            const auto below = kovra::test::descendantsOf(pid_t(host_->processId()));
            kovra::test::endProcess(host_);
            for (const pid_t child : below)
                ::kill(child, SIGKILL);
        }
        kovra::test::endProcess(cloud_);
        display_.reset();
        kovra::test::endProcess(pattern_);
        xorg_.reset();
        home_.reset();
        if (made_) {
            ipTool({ "netns", "del", hostNs_ });
            ipTool({ "netns", "del", viewerNs_ });
        }
    }

    /// The fixture's X display: Xvfb with the test pattern, or the Xorg dummy driver.
    virtual bool onXorg() const { return false; }
    std::string screen() const { return xorg_ ? xorg_->display() : display_->display(); }

    void startHost()
    {
        host_ = kovra::test::startOn(screen(), QStringLiteral("ip"),
            { "netns", "exec", hostNs_, QStringLiteral(KOVRA_DESKTOP_PATH) }, hostEnv_);
    }

    /// Kills the host and what it started at once, as a crash would.
    void killHost()
    {
        const auto below = kovra::test::descendantsOf(pid_t(host_->processId()));
        ::kill(pid_t(host_->processId()), SIGKILL);
        for (const pid_t child : below)
            ::kill(child, SIGKILL);
        host_->waitForFinished(10000);
        output_ += host_->readAll().toStdString();
        delete host_;
        host_ = nullptr;
    }

    /// Joins the cable room once the host's LAN side is up.
    void joinCableRoom()
    {
        ASSERT_TRUE(
            pumpUntil([&] { return said("LAN leg joined its room") || said("start: LAN=true"); }, 90s))
            << "the host's LAN side did not come up";
        const auto token = cableToken();
        ASSERT_TRUE(token) << "the gateway handed out no cable token";
        EXPECT_EQ((*token)["url"], "ws://" + hostAddress_ + ":7890");
        std::string lastError;
        ASSERT_TRUE(pumpUntil(
            [&] {
                auto viewer = std::make_shared<kovra::test::ScriptedViewer>(engine_);
                try {
                    await(viewer->join((*token)["url"], (*token)["token"]), 20s);
                } catch (const std::exception& e) {
                    lastError = e.what();
                    pumpUntil([] { return false; }, 500ms);
                    return false;
                }
                viewer_ = viewer;
                return true;
            },
            60s))
            << "the viewer did not get into the cable room: " << lastError;
    }

    std::string output()
    {
        if (host_)
            output_ += host_->readAll().toStdString();
        return output_;
    }
    bool said(const std::string& line) { return output().find(line) != std::string::npos; }

    /// The gateway's cable token, asked from the viewer's side until the cable leg answers.
    std::optional<nlohmann::json> cableToken()
    {
        std::optional<nlohmann::json> answer;
        pumpUntil(
            [&] {
                std::string body;
                const QString url = QStringLiteral("http://%1:7883/cable-token?room=%2&gh=%3")
                                        .arg(QString::fromStdString(hostAddress_), QLatin1String(kRoom),
                                            QString::fromStdString(grantHash()));
                if (runTool(QStringLiteral("curl"), { "-s", "-f", "--max-time", "6", url }, &body)) {
                    auto parsed = nlohmann::json::parse(body, nullptr, false);
                    if (parsed.is_object() && parsed.contains("token"))
                        answer = parsed;
                }
                if (!answer)
                    pumpUntil([] { return false; }, 500ms);
                return answer.has_value();
            },
            90s);
        return answer;
    }

    std::vector<nlohmann::json> replies() const
    {
        std::vector<nlohmann::json> out;
        for (const auto& m : viewer_->messages())
            if (m.type == "cableDisplay")
                out.push_back(nlohmann::json::parse(m.data, nullptr, false));
        return out;
    }

    /// Sends `ask` until a new "cableDisplay" answer comes (a first ask may meet a channel that is
    /// not ready yet); the answer.
    std::optional<nlohmann::json> ask(const nlohmann::json& message)
    {
        const size_t before = replies().size();
        for (int attempt = 0; attempt < 5; ++attempt) {
            await(viewer_->sendJson(message), 10s);
            if (pumpUntil([&] { return replies().size() > before; }, 6s))
                return replies().back();
        }
        return std::nullopt;
    }

    QString hostNs_, viewerNs_;
    std::string hostAddress_, viewerAddress_;
    bool made_ = false;
    int original_ = -1;
    std::unique_ptr<kovra::test::TempHome> home_;
    std::unique_ptr<kovra::test::PatternDisplay> display_;
    std::unique_ptr<kovra::test::XorgDummyServer> xorg_;
    QProcessEnvironment hostEnv_;
    QProcess* host_ = nullptr;
    QProcess* cloud_ = nullptr;
    QProcess* pattern_ = nullptr;
    std::string output_;
    parlane::RoomEngineOptions engine_;
    std::shared_ptr<kovra::test::ScriptedViewer> viewer_;
};

TEST_F(CableDisplayTest, TheHostOffersTheCablePictureAndEndsItWhenTheDisplayChangesOrItsViewerLeaves)
{
    joinCableRoom();
    if (HasFatalFailure())
        return;

    {
        SCOPED_TRACE("refusals");
        const auto version = ask({ { "t", "cableDisplay" }, { "on", true } });
        ASSERT_TRUE(version) << output();
        EXPECT_EQ((*version)["reason"], "version");
        const auto leg
            = ask({ { "t", "cableDisplay" }, { "on", true }, { "v", 1 }, { "via", "192.168.74.2" } });
        ASSERT_TRUE(leg);
        EXPECT_EQ((*leg)["reason"], "leg");
    }

    const auto offer = ask({ { "t", "cableDisplay" }, { "on", true }, { "v", 1 } });
    ASSERT_TRUE(offer) << output();
    ASSERT_EQ((*offer)["on"], true) << offer->dump() << "\n" << output();
    EXPECT_EQ((*offer)["w"], 640);
    EXPECT_EQ((*offer)["h"], 480);
    const std::string keyHex = (*offer)["key"];
    const auto secret = kovra::cable::CableKeys::secretFromHex(keyHex);
    ASSERT_TRUE(secret);

    kovra::cable::CableViewer::Options o(hostAddress_, uint16_t((*offer)["port"].get<int>()), *secret);
    o.bindInterface = "bridge0";
    o.bindLocal = viewerAddress_;
    o.offeredSize = std::make_pair(640u, 480u);
    o.verify = true;
    std::vector<std::string> viewerLines;
    std::mutex linesLock;
    o.log = [&](const std::string& line) {
        std::lock_guard g(linesLock);
        viewerLines.push_back(line);
    };
    kovra::cable::CableViewer cable(o);
    ASSERT_TRUE(cable.connect()) << output();
    std::atomic<bool> readEnded { false };
    std::thread reader([&] {
        cable.readLoop();
        readEnded = true;
    });
    std::thread pinger([&] { cable.pingLoop(0.25); });
    EXPECT_TRUE(pumpUntil([&] { return cable.frameCount() >= 3; }, 20s)) << "frames " << cable.frameCount();
    EXPECT_EQ(cable.snapshot().hashMismatches, 0u);
    EXPECT_TRUE(pumpUntil([&] { return said("is receiving the cable picture"); }, 10s)) << output();
    EXPECT_TRUE(
        pumpUntil([&] { return said("this capture is parked (the cable carries the picture)"); }, 10s))
        << output();

    // The display changes size: the picture ends within a tick or two, and the viewer is told.
    ASSERT_TRUE(kovra::test::shrinkXvfb(screen(), 600, 440));
    EXPECT_TRUE(pumpUntil(
        [&] {
            for (const auto& r : replies())
                if (r.value("reason", std::string()) == "ended"
                    && r.value("message", std::string()) == "the display changed")
                    return true;
            return false;
        },
        15s))
        << output();
    EXPECT_TRUE(pumpUntil([&] { return readEnded.load(); }, 10s));
    EXPECT_TRUE(pumpUntil([&] { return said("no longer parked for the cable"); }, 10s)) << output();
    cable.stop();
    reader.join();
    pinger.join();

    // A new picture at the new size, turned off by its viewer; then one more, whose viewer leaves.
    const auto second = ask({ { "t", "cableDisplay" }, { "on", true }, { "v", 1 } });
    ASSERT_TRUE(second && (*second)["on"] == true) << output();
    EXPECT_EQ((*second)["w"], 600);
    EXPECT_NE((*second)["key"], keyHex);
    const auto off = ask({ { "t", "cableDisplay" }, { "on", false } });
    ASSERT_TRUE(off) << output();
    EXPECT_EQ((*off)["reason"], "ended");
    EXPECT_EQ((*off)["message"], "the viewer turned it off");
    const auto third = ask({ { "t", "cableDisplay" }, { "on", true }, { "v", 1 } });
    ASSERT_TRUE(third && (*third)["on"] == true) << output();
    await(viewer_->leave(), 10s);
    viewer_.reset();
    EXPECT_TRUE(pumpUntil(
        [&] { return said("(its viewer left)") || said("(its viewer is no longer in the room)"); }, 15s))
        << output();

    // The offers' keys never reach the host's log.
    EXPECT_EQ(output().find(keyHex), std::string::npos);
    EXPECT_EQ(output().find((*second)["key"].get<std::string>()), std::string::npos);
    EXPECT_EQ(output().find((*third)["key"].get<std::string>()), std::string::npos);
    EXPECT_TRUE(said("<redacted>") || !said("\"key\""));
}

} // namespace

namespace {

class CableDisplayOnXorgTest : public CableDisplayTest {
protected:
    bool onXorg() const override { return true; }

    /// The X screen as "WxH" and how many monitors are on it, as xrandr tells them.
    std::pair<std::string, size_t> xScreen() const
    {
        std::string current, monitors;
        const QString where = QString::fromStdString(screen());
        if (!runTool(QStringLiteral("xrandr"), { "-d", where, "--current" }, &current))
            return { "(xrandr --current failed: " + current + ")", 0 };
        if (!runTool(QStringLiteral("xrandr"), { "-d", where, "--listmonitors" }, &monitors))
            return { "(xrandr --listmonitors failed: " + monitors + ")", 0 };
        const auto at = current.find("current ");
        const auto end = current.find(',', at);
        std::string size = at == std::string::npos ? "?" : current.substr(at + 8, end - at - 8);
        size.erase(std::remove(size.begin(), size.end(), ' '), size.end());
        const auto count = monitors.find("Monitors: ");
        return { size, count == std::string::npos ? 0 : size_t(std::stoul(monitors.substr(count + 10))) };
    }

    std::optional<nlohmann::json> askScreen(int w, int h)
    {
        return ask({ { "t", "cableDisplay" }, { "on", true }, { "v", 1 }, { "pxW", w }, { "pxH", h } });
    }
};

} // namespace

TEST_F(CableDisplayOnXorgTest, AViewerNamingASizeGetsAScreenOfItsOwnThatLeavesNothingBehind)
{
    joinCableRoom();
    if (HasFatalFailure())
        return;
    const auto before = xScreen();
    ASSERT_EQ(before, std::make_pair(std::string("1440x900"), size_t(1)));

    const auto offer = askScreen(1280, 720);
    ASSERT_TRUE(offer && (*offer)["on"] == true) << (offer ? offer->dump() : "no reply") << "\n" << output();
    EXPECT_EQ((*offer)["w"], 1280);
    EXPECT_EQ((*offer)["h"], 720);
    EXPECT_EQ(xScreen(), std::make_pair(std::string("2720x900"), size_t(2)));
    EXPECT_TRUE(said("cableDisplay: made a screen of its own for ")) << output();

    const auto secret = kovra::cable::CableKeys::secretFromHex((*offer)["key"].get<std::string>());
    ASSERT_TRUE(secret);
    kovra::cable::CableViewer::Options o(hostAddress_, uint16_t((*offer)["port"].get<int>()), *secret);
    o.bindInterface = "bridge0";
    o.bindLocal = viewerAddress_;
    o.offeredSize = std::make_pair(1280u, 720u);
    o.verify = true;
    kovra::cable::CableViewer cable(o);
    ASSERT_TRUE(cable.connect()) << output();
    std::thread reader([&] { cable.readLoop(); });
    std::thread pinger([&] { cable.pingLoop(0.25); });
    // Nothing draws on the new screen: its first whole frame is all that comes unless it changes.
    EXPECT_TRUE(pumpUntil([&] { return cable.frameCount() >= 1; }, 20s)) << "frames " << cable.frameCount();
    EXPECT_EQ(cable.config().width, 1280u);
    EXPECT_EQ(cable.config().height, 720u);
    EXPECT_EQ(cable.snapshot().hashMismatches, 0u);

    // Turned off: the screen goes, and the X screen is its own size again.
    const auto off = ask({ { "t", "cableDisplay" }, { "on", false } });
    ASSERT_TRUE(off) << output();
    EXPECT_EQ((*off)["message"], "the viewer turned it off");
    EXPECT_TRUE(pumpUntil([&] { return xScreen() == before; }, 10s)) << xScreen().first << "\n" << output();
    cable.stop();
    reader.join();
    pinger.join();

    // A screen up when the host is killed stays on the X screen until the host's next launch.
    const auto again = askScreen(1024, 768);
    ASSERT_TRUE(again && (*again)["on"] == true) << output();
    EXPECT_EQ(xScreen(), std::make_pair(std::string("2464x900"), size_t(2)));
    killHost();
    viewer_.reset(); // after the kill: a viewer leaving would end the picture, and its screen with it
    EXPECT_EQ(xScreen(), std::make_pair(std::string("2464x900"), size_t(2))) << "no one took it down";
    startHost();
    EXPECT_TRUE(
        pumpUntil([&] { return said("cable: removed the screen \"Kovra Cable\" a run that ended"); }, 60s))
        << output();
    EXPECT_EQ(xScreen(), before);
}
