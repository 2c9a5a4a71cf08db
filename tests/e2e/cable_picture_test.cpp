// kovra-desktop viewing kovra-desktop over the cable: the host in a network namespace whose
// "bridge0" is one end of a veth pair, the viewer in another namespace holding the other end (also
// "bridge0"), each on its own Xvfb, the pairing stand-in on the host's side of the cable. The
// viewer opens the host by its pairing code; its session runs over the cable, takes the raw cable
// picture by itself, shows it in the session window (a grab there matches the host's screen),
// logs its statistics every ten seconds and fills the frame trace; when the host ends the picture
// the encoded picture carries on in the same window. Root only (network namespaces). The same
// scene runs on loopback too, two kovra-desktops on one machine with the cable-interface setting
// naming "lo" (no root needed): there the picture is shown at actual size and matched likewise.
#include "cable/cable_socket.h"
#include "kovra_build_paths.h"
#include "platform/defaults.h"
#include "support/async_wait.h"
#include "support/desktop_road.h"
#include "support/free_port.h"
#include "support/process_tree.h"
#include "support/temp_home.h"
#include "support/xvfb_room.h"
#include "support/xvfb_server.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using kovra::test::pumpUntil;

namespace {

bool run(const QString& program, const QStringList& arguments, std::string* out = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    const bool ok = p.waitForFinished(15000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (out)
        *out = p.readAll().toStdString();
    return ok;
}

class CablePictureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (loopback_) {
            setUpOnLoopback();
            return;
        }
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        const QString tag = QString::number(::getpid() % 100000);
        hostNs_ = "kvcp-h" + tag;
        viewerNs_ = "kvcp-v" + tag;
        std::string error;
        if (!run("ip", { "netns", "add", hostNs_ }, &error))
            GTEST_SKIP() << "network namespaces are not available here (" << error << ")";
        made_ = true;
        const int subnet = 1 + (::getpid() + 7) % 250;
        host_ = "169.254." + QString::number(subnet) + ".1";
        const QString viewer = "169.254." + QString::number(subnet) + ".2";
        const QString a = "kvcpa" + tag, b = "kvcpb" + tag;
        for (const QStringList& step : std::vector<QStringList> { { "netns", "add", viewerNs_ },
                 { "link", "add", a, "type", "veth", "peer", "name", b },
                 { "link", "set", a, "netns", hostNs_ }, { "link", "set", b, "netns", viewerNs_ },
                 { "-n", hostNs_, "link", "set", a, "name", "bridge0" },
                 { "-n", viewerNs_, "link", "set", b, "name", "bridge0" },
                 { "-n", hostNs_, "addr", "add", host_ + "/24", "dev", "bridge0" },
                 { "-n", viewerNs_, "addr", "add", viewer + "/24", "dev", "bridge0" },
                 { "-n", hostNs_, "link", "set", "bridge0", "up" },
                 { "-n", viewerNs_, "link", "set", "bridge0", "up" },
                 { "-n", hostNs_, "link", "set", "lo", "up" }, { "-n", viewerNs_, "link", "set", "lo", "up" },
                 { "-n", hostNs_, "link", "add", "eth0", "type", "veth", "peer", "name", "eth1" },
                 { "-n", hostNs_, "link", "set", "eth1", "up" },
                 { "-n", hostNs_, "link", "set", "eth0", "up" },
                 { "-n", hostNs_, "addr", "add", "192.168.76.2/24", "dev", "eth0" } })
            if (!run("ip", step, &error))
                GTEST_SKIP() << "no veth pair here (ip " << step.join(' ').toStdString() << ": " << error
                             << ")";

        const QString cloud = "http://" + host_ + ":8443";
        auto common = [&](const kovra::platform::Defaults& s) {
            s.setString("cloud.defaultRelayUrl", "");
            s.setString("cloud.pairingBase", cloud.toStdString());
            s.setString("cloud.webViewerOrigin", cloud.toStdString());
            s.setBool("cloud.allowPlainForTests", true);
            s.setString("cloud.bearer", "cable-picture-test");
            // A veth is no Thunderbolt cable by its driver: each side names it the cable.
            s.setString("cable.interfacePrefixes", "bridge0");
        };
        // Each side in a namespace of its own: the ports a person's two computers take.
        viewerHome_ = std::make_unique<kovra::test::TempHome>();
        viewerHome_->useProductPorts();
        viewerEnv_ = QProcessEnvironment::systemEnvironment();
        {
            const auto s = kovra::platform::Defaults::standard();
            common(s);
            s.setString("device_id_v1", "e2e0000cab75");
            s.setBool("cable_display_enabled", true);
            s.setBool("cable_display_trace", true);
            s.setBool("viewer_fullscreen_default", false);
        }
        hostHome_ = std::make_unique<kovra::test::TempHome>();
        hostHome_->useProductPorts();
        {
            const auto s = kovra::platform::Defaults::standard();
            common(s);
            s.setString("device_id_v1", "cab1e0000075");
        }
        startDisplays();

        QProcessEnvironment cloudEnv = QProcessEnvironment::systemEnvironment();
        cloudEnv.insert("KOVRA_CLOUD_BEARER", "cable-picture-test");
        cloudEnv.insert("KOVRA_CLOUD_RELAY_SECRET", "unused");
        cloud_ = kovra::test::startOn(hostDisplay_->display(), "ip",
            { "netns", "exec", hostNs_, KOVRA_CLOUD_PATH, "--bind", host_, "--port", "8443", "--plain",
                "--approve-pairings", "--state", hostHome_->path() + "/cloud.json" },
            cloudEnv);
        QProcessEnvironment hostEnv = QProcessEnvironment::systemEnvironment();
        hostEnv.insert("GST_REGISTRY", KOVRA_E2E_GST_REGISTRY);
        hostApp_ = kovra::test::startOn(
            hostDisplay_->display(), "ip", { "netns", "exec", hostNs_, KOVRA_DESKTOP_PATH }, hostEnv);
        viewerCommand_ = { "ip", { "netns", "exec", viewerNs_, KOVRA_DESKTOP_PATH } };
    }

    // Both on this machine's loopback: "lo" is the cable by the setting, each program has its own
    // HOME, the host its media server and gateway on free ports, the viewer the gateway's port.
    void setUpOnLoopback()
    {
        const int probe = kovra::cable::CableSocket::listen("127.0.0.1", 0, "lo");
        if (probe < 0)
            GTEST_SKIP() << "a socket cannot be pinned to lo here";
        ::close(probe);
        host_ = "127.0.0.1";
        const uint16_t cloudPort = kovra::test::freeLoopbackPort();
        uint16_t serverPort = kovra::test::freeLoopbackPort(), gatewayPort = kovra::test::freeLoopbackPort();
        while (gatewayPort == serverPort || gatewayPort == cloudPort)
            gatewayPort = kovra::test::freeLoopbackPort();
        // The cable leg's server on ports of its own: another program on this loopback may hold the
        // standard ones (both ends read the setting).
        std::vector<uint16_t> taken { cloudPort, serverPort, gatewayPort };
        const auto another = [&taken] {
            uint16_t port = 0;
            for (int attempt = 0; attempt < 20 && (port == 0 || std::ranges::count(taken, port)); ++attempt)
                port = kovra::test::freeLoopbackPort();
            taken.push_back(port);
            return port;
        };
        const uint16_t cablePort = another(), cableRtcPort = another();
        const QString cloud = "http://127.0.0.1:" + QString::number(cloudPort);
        auto common = [&](const kovra::platform::Defaults& s) {
            s.setString("cloud.defaultRelayUrl", "");
            s.setString("cloud.pairingBase", cloud.toStdString());
            s.setString("cloud.webViewerOrigin", cloud.toStdString());
            s.setBool("cloud.allowPlainForTests", true);
            s.setString("cloud.bearer", "cable-picture-test");
            s.setString("cable.interfacePrefixes", "lo");
            s.setInteger("cable.serverPort", cablePort);
            s.setInteger("cable.rtcTcpPort", cableRtcPort);
        };
        viewerHome_ = std::make_unique<kovra::test::TempHome>();
        viewerEnv_ = QProcessEnvironment::systemEnvironment();
        {
            const auto s = kovra::platform::Defaults::standard();
            common(s);
            s.setString("device_id_v1", "e2e0000cab76");
            s.setBool("cable_display_enabled", true);
            s.setBool("cable_display_trace", true);
            s.setBool("viewer_fullscreen_default", false);
            s.setBool("viewer.loopbackOnly", true);
            s.setInteger("viewer.gatewayPort", gatewayPort);
            // The picture one to one, whatever size the window manager gives the window.
            s.setString("kovra.pictureFit", "actual");
            // The viewer's own host side keeps off the host's ports.
            s.setInteger("host.serverPort", kovra::test::freeLoopbackPort());
            s.setInteger("host.gatewayPort", kovra::test::freeLoopbackPort());
            s.setBool("host.loopbackOnly", true);
        }
        hostHome_ = std::make_unique<kovra::test::TempHome>();
        {
            const auto s = kovra::platform::Defaults::standard();
            common(s);
            s.setString("device_id_v1", "cab1e0000076");
            s.setInteger("host.serverPort", serverPort);
            s.setInteger("host.gatewayPort", gatewayPort);
            s.setBool("host.loopbackOnly", true);
        }
        startDisplays();
        QProcessEnvironment cloudEnv = QProcessEnvironment::systemEnvironment();
        cloudEnv.insert("KOVRA_CLOUD_BEARER", "cable-picture-test");
        cloudEnv.insert("KOVRA_CLOUD_RELAY_SECRET", "unused");
        cloud_ = kovra::test::startOn(hostDisplay_->display(), KOVRA_CLOUD_PATH,
            { "--bind", "127.0.0.1", "--port", QString::number(cloudPort), "--plain", "--approve-pairings",
                "--state", hostHome_->path() + "/cloud.json" },
            cloudEnv);
        QProcessEnvironment hostEnv = QProcessEnvironment::systemEnvironment();
        hostEnv.insert("GST_REGISTRY", KOVRA_E2E_GST_REGISTRY);
        hostApp_ = kovra::test::startOn(hostDisplay_->display(), KOVRA_DESKTOP_PATH, {}, hostEnv);
        viewerCommand_ = { KOVRA_DESKTOP_PATH, {} };
    }

    // The two displays, the still picture on the host's and the viewer's window manager.
    void startDisplays()
    {
        hostDisplay_ = std::make_unique<kovra::test::XvfbServer>(640, 480);
        viewerDisplay_ = std::make_unique<kovra::test::XvfbServer>(1024, 768);
        ASSERT_TRUE(hostDisplay_->ok() && viewerDisplay_->ok());
        // A still picture on the host's screen with a yellow block to find it by.
        picture_ = QImage(640, 480, QImage::Format_RGB32);
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x)
                picture_.setPixel(x, y,
                    x >= 100 && x < 300 && y >= 100 && y < 200 ? qRgb(255, 255, 0)
                                                               : qRgb(255 - y / 2, x / 3, y / 2));
        picturePath_ = hostHome_->path() + "/picture.png";
        picture_.save(picturePath_);
        shower_ = kovra::test::startOn(
            hostDisplay_->display(), "display", { "-geometry", "+0+0", "-borderwidth", "0", picturePath_ });
        wm_ = kovra::test::startWindowManagerOn(viewerDisplay_->display());
    }

    void TearDown() override
    {
        if (HasFailure())
            std::fprintf(stderr, "--- viewer ---\n%s\n--- host ---\n%s\n", out(viewerApp_).c_str(),
                out(hostApp_).c_str());
        for (QProcess** p : { &viewerApp_, &hostApp_, &cloud_ }) {
            if (!*p)
                continue;
            const auto below = kovra::test::descendantsOf(pid_t((*p)->processId()));
            kovra::test::endProcess(*p);
            for (const pid_t child : below)
                ::kill(child, SIGKILL);
        }
        kovra::test::endProcess(shower_);
        kovra::test::endProcess(wm_);
        viewerDisplay_.reset();
        hostDisplay_.reset();
        hostHome_.reset();
        viewerHome_.reset();
        if (made_) {
            run("ip", { "netns", "del", hostNs_ });
            run("ip", { "netns", "del", viewerNs_ });
        }
    }

    std::string out(QProcess* p)
    {
        if (!p)
            return {};
        std::string& kept = p == viewerApp_ ? viewerOut_ : hostOut_;
        kept += p->readAll().toStdString();
        return kept;
    }
    bool viewerSaid(const std::string& text) { return out(viewerApp_).find(text) != std::string::npos; }
    size_t viewerCount(const std::string& text)
    {
        const std::string all = out(viewerApp_);
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }
    QImage grab(const std::string& display)
    {
        const QString file = hostHome_->path() + "/grab.png";
        QFile::remove(file);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(display));
        QProcess p;
        p.setProcessEnvironment(env);
        p.start("import", { "-window", "root", file });
        p.waitForFinished(15000);
        return QImage(file).convertToFormat(QImage::Format_RGB32);
    }
    /// Pixels of the host's picture that the viewer's screen shows differently, below the session
    /// bar (which floats over the top of the picture); none when the picture is not found. `box`
    /// gets the bounds of the wrong ones in the picture's coordinates.
    std::optional<int> wrongPixels(const QImage& shown, QRect* box = nullptr)
    {
        for (int y = 0; y + 380 < shown.height(); ++y)
            for (int x = 0; x + 540 < shown.width(); ++x)
                if (shown.pixel(x, y) == qRgb(255, 255, 0)
                    && shown.pixel(x + 199, y + 99) == qRgb(255, 255, 0)
                    && (x == 0 || shown.pixel(x - 1, y) != qRgb(255, 255, 0))
                    && (y == 0 || shown.pixel(x, y - 1) != qRgb(255, 255, 0))) {
                    const int ox = x - 100, oy = y - 100;
                    if (ox < 0 || oy < 0 || ox + 640 > shown.width() || oy + 480 > shown.height())
                        return std::nullopt;
                    int wrong = 0;
                    QRect bounds;
                    for (int py = 60; py < 477; ++py)
                        for (int px = 0; px < 640; ++px)
                            if (shown.pixel(ox + px, oy + py) != picture_.pixel(px, py)) {
                                ++wrong;
                                bounds |= QRect(px, py, 1, 1);
                            }
                    if (box)
                        *box = bounds;
                    return wrong;
                }
        return std::nullopt;
    }

    bool loopback_ = false;
    // The viewer opens the host by its pairing code; its session runs over the cable.
    void scene()
    {
        std::string code;
        ASSERT_TRUE(pumpUntil(
            [&] {
                const std::string all = out(hostApp_);
                const auto at = all.find("(pairing code ");
                if (at != std::string::npos && all.find(')', at) != std::string::npos)
                    code = all.substr(at + 14, all.find(')', at) - at - 14);
                return !code.empty();
            },
            90s))
            << "the host registered no pairing code";
        code.erase(std::remove(code.begin(), code.end(), '-'), code.end());
        QProcessEnvironment env = viewerEnv_;
        env.insert("GST_REGISTRY", KOVRA_E2E_GST_REGISTRY);
        viewerApp_ = kovra::test::startOn(viewerDisplay_->display(), viewerCommand_.first,
            viewerCommand_.second
                + QStringList { "--open", host_, "--pair-code", QString::fromStdString(code) },
            env);
        ASSERT_TRUE(pumpUntil([&] { return viewerSaid("): LIVE: 640x480 pixels, every pixel exact"); }, 120s))
            << "the session took no cable picture (the host's X server "
            << (kovra::test::processFacts(hostDisplay_->pid()) ? "still runs" : "has ended") << ")";

        // The session window shows the host's picture exactly (but for the bar floating over it).
        std::optional<int> wrong;
        QRect wrongBox;
        QImage shown;
        pumpUntil(
            [&] {
                shown = grab(viewerDisplay_->display());
                wrong = wrongPixels(shown, &wrongBox);
                return wrong && *wrong == 0;
            },
            20s);
        ASSERT_TRUE(wrong) << "the host's picture is not on the viewer's screen";
        // Where the screen differs, and the screen itself when a folder for grabs is named.
        if (*wrong && !qEnvironmentVariable("KOVRA_E2E_GRAB_DIR").isEmpty())
            shown.save(qEnvironmentVariable("KOVRA_E2E_GRAB_DIR") + "/cable-picture-"
                + QString::number(::getpid()) + ".png");
        EXPECT_EQ(*wrong, 0) << "wrong pixels within " << wrongBox.width() << "x" << wrongBox.height()
                             << " at " << wrongBox.x() << "," << wrongBox.y() << " of the picture";

        // Ten seconds later the statistics line, and the trace file in the Logs folder.
        EXPECT_TRUE(pumpUntil([&] { return viewerSaid(" frames/s received ("); }, 30s));
        EXPECT_TRUE(viewerSaid("frame trace: writing "));
        const QString stateLogs = viewerEnv_.value("XDG_STATE_HOME") + "/KovraDesktop/Logs";
        EXPECT_FALSE(QDir(stateLogs).entryList({ "KovraCableTrace-*.csv" }).isEmpty())
            << stateLogs.toStdString();

        // The host ends the picture (its display changes size): the encoded picture carries on in the
        // same window, and the session takes the cable picture of the new size again.
        const size_t shownBefore = viewerCount("first frame shown");
        ASSERT_TRUE(kovra::test::shrinkXvfb(hostDisplay_->display(), 600, 440));
        EXPECT_TRUE(pumpUntil([&] { return viewerSaid("); the encoded picture carries on"); }, 20s));
        // Its first frame is shown once per session window: when the encoded picture was shown
        // before the cable took over, the decoder's first frame of the new size tells instead.
        EXPECT_TRUE(pumpUntil(
            [&] {
                return viewerCount("first frame shown") > shownBefore
                    || viewerSaid("first frame 600x440 out");
            },
            30s))
            << "the encoded picture did not carry on";
        EXPECT_TRUE(pumpUntil([&] { return viewerSaid("): LIVE: 600x440 pixels"); }, 30s));
    }

    QString hostNs_, viewerNs_, host_;
    std::pair<QString, QStringList> viewerCommand_;
    bool made_ = false;
    std::unique_ptr<kovra::test::TempHome> viewerHome_, hostHome_;
    QProcessEnvironment viewerEnv_;
    std::unique_ptr<kovra::test::XvfbServer> hostDisplay_, viewerDisplay_;
    QImage picture_;
    QString picturePath_;
    QProcess *shower_ = nullptr, *wm_ = nullptr, *cloud_ = nullptr, *hostApp_ = nullptr,
             *viewerApp_ = nullptr;
    std::string viewerOut_, hostOut_;
};

TEST_F(CablePictureTest, TheSessionWindowShowsTheCablePictureAndTheEncodedOneCarriesOnWhenTheHostEndsIt)
{
    scene();
}

class CablePictureOnLoopback : public CablePictureTest {
protected:
    CablePictureOnLoopback() { loopback_ = true; }
};

TEST_F(CablePictureOnLoopback, TheSessionWindowShowsTheCablePictureAndTheEncodedOneCarriesOnWhenTheHostEndsIt)
{
    scene();
}

} // namespace
