// The cable picture on a real display: the viewer's cable client asks, takes a loopback cable
// host's offer, shows the presenter's OpenGL view and draws the host's picture exactly, laid as
// the picture fit says; the statistics line and the frame trace follow; the host's end gives the
// view back, and a teardown while frames are being drawn frees nothing still in use (run under
// AddressSanitizer).
#include "app/viewer/cable/cable_animator.h"
#include "app/viewer/cable/cable_display_client.h"
#include "app/viewer/cable/cable_presenter.h"
#include "app/viewer/support/viewer_clock.h"
#include "cable/cable_capture_probe.h"
#include "cable/cable_sealing.h"
#include "cable/cable_test_support.h"
#include "platform/paths.h"
#include "support/async_wait.h"
#include "support/temp_home.h"
#include "x11/tray_support.h"

#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kovra::viewer {
namespace {

using namespace std::chrono_literals;
constexpr int W = 320, H = 200;

uint32_t pattern(int x, int y, int n)
{
    return 0xFF000000u | uint32_t((x * 7 + n) & 0xFF) << 16 | uint32_t((y * 3) & 0xFF) << 8
        | uint32_t((x ^ y) & 0xFF);
}

class CablePictureOnX : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::onXvfbDisplay())
            GTEST_SKIP() << "needs Xvfb";
        const int fd = cable::CableSocket::listen("127.0.0.1", 0, "lo");
        if (fd < 0)
            GTEST_SKIP() << "cannot pin a socket to lo here";
        ::close(fd);
        if (!CablePresenter::canDraw())
            GTEST_SKIP() << "no OpenGL on this display";
        secret = cable::CableKeys::freshSecret();
        cable::CableHost::Options o("127.0.0.1", 0, secret);
        o.verifyEvery = 1;
        o.log = hostLines.sink();
        host = std::make_unique<cable::test::HostRun>(o);
        ASSERT_TRUE(host->start()) << hostLines.all();
        client.setClock(&clock);
        client.settings = platform::Defaults(dir.filePath("d.ini").toStdString());
        client.settings.setBool("cable_display_trace", true);
        client.deviceName = "Studio";
        client.log = [this](const std::string& l) { lines.push_back(l); };
        // This computer's side of the "cable": another loopback address on lo.
        client.addresses = [] {
            return std::vector<cablerules::NetAddress> { { "lo", 0x7F000002, 0xFF000000, true } };
        };
        client.onPicture = [this](QWidget* view) {
            shown = view;
            if (view) {
                view->setParent(&window);
                view->setGeometry(0, 0, W, H);
                view->show();
            }
        };
        window.resize(W, H);
        window.show();
    }
    bool said(const std::string& start) const
    {
        for (const auto& l : lines)
            if (l.rfind("cable display (Studio): " + start, 0) == 0)
                return true;
        return false;
    }
    void offer()
    {
        client.tick({ true, std::string("127.0.0.1"), true, clock.uptime() }, [](const nlohmann::json&) {});
        client.handle({ { "t", "cableDisplay" }, { "on", true }, { "port", host->port },
                          { "key", cable::CableKeys::hex(secret) }, { "v", 1 } },
            std::string("127.0.0.1"), clock.uptime());
    }

    test::TempHome home;
    QTemporaryDir dir;
    ManualClock clock { 1000 };
    std::string secret;
    cable::test::Lines hostLines;
    std::unique_ptr<cable::test::HostRun> host;
    CableDisplayClient client;
    QWidget window;
    QWidget* shown = nullptr;
    std::vector<std::string> lines;
};

TEST_F(CablePictureOnX, TheHostsPictureIsShownExactlyMeasuredAndGivenBackWhenTheHostEnds)
{
    auto first = cable::test::picture(W, H, [](int x, int y) { return pattern(x, y, 0); });
    cable::test::feed(host->host, first);
    offer();
    ASSERT_TRUE(test::pumpUntil([&] { return shown != nullptr; }, 10s)) << testing::PrintToString(lines);
    EXPECT_TRUE(said("LIVE: 320x200 pixels, every pixel exact, up to "));
    auto* presenter = client.presenter();
    ASSERT_TRUE(presenter);
    ASSERT_TRUE(test::pumpUntil([&] { return presenter->shownTotal() > 0; }, 10s));
    const QImage drawn = presenter->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(drawn.size(), QSize(W, H));
    int wrong = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            wrong += (drawn.pixel(x, y) | 0xFF000000u) != pattern(x, y, 0);
    EXPECT_EQ(wrong, 0) << "the drawn picture is the host's, pixel for pixel";

    // The picture fit lays the cable picture as it lays the encoded one: in a 480x150 view, fit
    // scales it to 240x150 between bars, fill covers the view, actual size shows it 1:1 centred.
    window.resize(480, 150);
    presenter->setGeometry(0, 0, 480, 150);
    const auto drawnIn = [&](PictureFitMode mode) {
        const uint64_t before = presenter->shownTotal();
        presenter->setFitMode(mode);
        EXPECT_TRUE(test::pumpUntil([&] { return presenter->shownTotal() > before; }, 5s));
        return presenter->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    };
    const auto blackIn = [](const QImage& image, int x0, int x1) {
        int black = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = x0; x < x1; ++x)
                black += (image.pixel(x, y) & 0xFFFFFFu) == 0;
        return black;
    };
    const QImage fill = drawnIn(PictureFitMode::fill);
    EXPECT_LT(blackIn(fill, 0, 480), 480 * 150 / 20) << "no bars: the picture covers the view";
    const QImage actual = drawnIn(PictureFitMode::actual);
    EXPECT_EQ(blackIn(actual, 0, 80) + blackIn(actual, 400, 480), 160 * 150);
    int off = 0;
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < W; ++x)
            off += (actual.pixel(80 + x, y) | 0xFF000000u) != pattern(x, y + 25, 0);
    EXPECT_EQ(off, 0) << "actual size: the host's pixels one to one, the middle rows";
    const QImage fit = drawnIn(PictureFitMode::fit);
    ASSERT_EQ(fit.size(), QSize(480, 150));
    EXPECT_EQ(blackIn(fit, 0, 118) + blackIn(fit, 362, 480), (118 + 118) * 150) << "bars beside the picture";
    EXPECT_LT(blackIn(fit, 122, 358), 236 * 150 / 20);
    window.resize(W, H);
    presenter->setGeometry(0, 0, W, H);

    // Ten seconds of frames: the statistics line and the trace's rows.
    for (int n = 1; n <= 20; ++n) {
        cable::test::feed(
            host->host, cable::test::picture(W, H, [n](int x, int y) { return pattern(x, y, n); }));
        test::pumpUntil([&] { return false; }, 30ms);
    }
    clock.advance(10);
    client.tick({ true, std::string("127.0.0.1"), true, clock.uptime() }, [](const nlohmann::json&) {});
    EXPECT_TRUE(said("10 s: ")) << testing::PrintToString(lines);
    EXPECT_TRUE(said("frame trace: writing ")) << testing::PrintToString(lines);
    EXPECT_GT(client.lastReading().value("onscreen_frames", 0), 0);
    EXPECT_EQ(client.lastReading().value("hash_mismatches", -1), 0);
    const auto traces = QDir(QString::fromStdString(platform::Paths::logs().string()))
                            .entryList({ "KovraCableTrace-*.csv" });
    EXPECT_EQ(traces.size(), 1) << "the trace is in the app's Logs folder";

    // The host ends the picture: the view is given back and new asks wait a second.
    host.reset();
    ASSERT_TRUE(test::pumpUntil([&] { return shown == nullptr; }, 10s));
    EXPECT_TRUE(said("stopped (the stream ended); the encoded picture carries on"));
    EXPECT_TRUE(said("frame trace: closed (the picture stopped), "));
    EXPECT_FALSE(client.isLive());
    EXPECT_EQ(client.lastEnding(), 1);
}

TEST_F(CablePictureOnX, ATeardownWhileFramesAreDrawnFreesNothingInUse)
{
    cable::test::feed(host->host, cable::test::picture(W, H, [](int x, int y) { return pattern(x, y, 0); }));
    for (int round = 0; round < 3; ++round) {
        offer();
        ASSERT_TRUE(test::pumpUntil([&] { return shown != nullptr; }, 10s)) << testing::PrintToString(lines);
        std::atomic<bool> feeding { true };
        std::thread feeder([&] {
            for (int n = 0; feeding && n < 2000; ++n) {
                cable::test::feed(host->host,
                    cable::test::picture(W, H, [n](int x, int y) { return pattern(x, y, n + 1); }));
                std::this_thread::sleep_for(2ms);
            }
        });
        test::pumpUntil([&] { return client.presenter() && client.presenter()->shownTotal() > 3; }, 5s);
        client.teardown("the test tore it down");
        test::pumpUntil([&] { return false; }, 100ms);
        feeding = false;
        feeder.join();
        EXPECT_EQ(shown, nullptr);
        EXPECT_TRUE(said("stopped (the test tore it down); the encoded picture carries on"));
        lines.clear();
        clock.advance(3);
    }
}

} // namespace
} // namespace kovra::viewer

namespace kovra::viewer {
namespace {

TEST(CableAnimatorOnX, TheCaptureProbeSeesEveryRedrawOfTheAnimatedScreen)
{
    if (!test::onXvfbDisplay() || !CablePresenter::canDraw())
        GTEST_SKIP() << "needs Xvfb with OpenGL";
    CableAnimator animator(QGuiApplication::primaryScreen());
    auto capture = std::shared_ptr<platform::ScreenCapture>(
        platform::makeScreenCapture(platform::ScreenCaptureBackend::x11));
    cable::CableCaptureProbe probe(capture);
    const auto size = capture->displayPixelSize(capture->mainDisplayId());
    ASSERT_TRUE(size);
    ASSERT_FALSE(probe.start(capture->mainDisplayId(), int(size->first), int(size->second), 30));
    test::pumpUntil([&] { return false; }, 1500ms);
    probe.stop();
    animator.stop();
    EXPECT_GT(animator.ticks().size(), 10u);
    EXPECT_GE(animator.presented().size() + 1, animator.ticks().size());
    const std::string report = probe.report();
    EXPECT_EQ(report.find("NOT MEASURED"), std::string::npos) << report;
    EXPECT_GT(probe.completeFps(), 5) << report;
    std::fprintf(stderr, "%s", report.c_str());
}

} // namespace
} // namespace kovra::viewer
