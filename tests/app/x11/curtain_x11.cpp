// The curtain on a private Xvfb with two RandR monitors: raised through the curtain itself with
// the app's windows installed, a black window covers each monitor above other windows, the host's
// real capture leaves it out, the injector's Esc passes, and Esc or the chord typed by another
// client (as a keyboard at this computer would) lifts it.
#include "app/host/curtain_windows.h"
#include "engine/displays/curtain.h"
#include "engine/input/input_injector.h"
#include "engine/streamer/capture_exclusions.h"
#include "platform/capture_test_support.h"
#include "platform/event_poster.h"
#include "platform/screen_capture.h"
#include "support/window_manager.h"
#include "x11/tray_support.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

bool isBlack(const QColor& c)
{
    return c.red() < 16 && c.green() < 16 && c.blue() < 16;
}

TEST(CurtainOnX, CoversEachMonitorStaysOutOfTheCaptureAndOnlyALocalKeyLiftsIt)
{
    if (!test::onXvfbDisplay() || QStandardPaths::findExecutable("xrandr").isEmpty()
        || QStandardPaths::findExecutable("openbox").isEmpty()
        || QStandardPaths::findExecutable("xdotool").isEmpty())
        GTEST_SKIP() << "needs Xvfb, xrandr, openbox and xdotool";
    QProcess wm;
    wm.start(QStandardPaths::findExecutable("openbox"), {});
    ASSERT_TRUE(wm.waitForStarted(5000));
    // A window mapped while openbox is still starting is left unmapped for good: wait until it runs.
    ASSERT_TRUE(test::waitForWindowManager(qEnvironmentVariable("DISPLAY").toStdString()));
    test::TwoMonitorsOnXvfb monitors;
    ASSERT_TRUE(monitors.ok) << "the display did not take two monitors";

    const auto others = test::colourWindowsAt({ QRect(40, 60, 200, 200), QRect(380, 60, 200, 200) });
    const QPoint probes[] = { { 60, 70 }, { 400, 70 } };
    for (QPoint p : probes)
        ASSERT_TRUE(test::pumpUntil([&] { return test::shownAtPoint(p) == QColor(Qt::green); }, 5s));

    std::vector<std::string> lines;
    auto& curtain = Curtain::shared();
    curtain.setLog([&](const std::string& l) { lines.push_back(l); });
    CurtainWindows* windows = installCurtainWindows();
    ASSERT_NE(windows, nullptr);

    const auto raiseAndCheck = [&] {
        curtain.setOperatorName("jane-macbook-4f3a");
        curtain.raise();
        ASSERT_TRUE(curtain.isUp());
        ASSERT_EQ(windows->windows().size(), 2u);
        EXPECT_EQ(lines.back(), "[curtain] up on 2 screen(s); local escape is Ctrl+Alt+Shift+C");
        for (QPoint p : { probes[0], probes[1], QPoint(10, 470), QPoint(630, 10) })
            EXPECT_TRUE(test::pumpUntil([&] { return isBlack(test::shownAtPoint(p)); }, 5s))
                << p.x() << "," << p.y() << " shows " << test::shownAtPoint(p).name().toStdString();
        EXPECT_EQ(CaptureExclusions::windowIDs(), windows->windowIDs());
        ASSERT_TRUE(test::pumpUntil([&] { return windows->watchingKeys(); }, 5s));
    };
    raiseAndCheck();
    // The lines are drawn: the middle of each curtain is not all black.
    for (QScreen* screen : QGuiApplication::screens()) {
        const QImage shown = screen->grabWindow(0, 0, 100, 320, 200).toImage();
        bool lit = false;
        for (int y = 0; y < shown.height() && !lit; ++y)
            for (int x = 0; x < shown.width() && !lit; ++x)
                lit = shown.pixelColor(x, y).lightness() > 120;
        EXPECT_TRUE(lit) << "no text on the curtain of " << screen->name().toStdString();
    }

    // The host's real capture of the left monitor, leaving out the excluded windows, shows the
    // green window under the curtain.
    {
        auto capture = platform::makeScreenCapture(platform::ScreenCaptureBackend::x11);
        uint32_t left = 0;
        const auto content = capture->shareableContent(false, true);
        for (const auto& d : content->displays)
            if (d.frame.x == 0)
                left = d.displayId;
        ASSERT_NE(left, 0u);
        const auto ids = CaptureExclusions::windowIDs();
        platform::StreamConfiguration config;
        config.showsCursor = false;
        test::SampleCollector collector;
        auto stream
            = capture->createStream(platform::ContentFilter::forDisplay(left, { ids.begin(), ids.end() }),
                config, collector.stopHandler());
        stream->addOutput(platform::StreamOutputType::screen, collector.handler());
        stream->start();
        std::optional<platform::CaptureSample> frame;
        test::pumpUntil(
            [&] {
                frame = collector.waitFor(
                    0,
                    [](const platform::CaptureSample& sample) {
                        return test::pixelAt(*sample.imageBuffer, 60, 70) == 0xff00ff00u;
                    },
                    0ms);
                return frame.has_value();
            },
            5s);
        EXPECT_TRUE(frame) << "the window under the curtain is not in the picture";
        stream->stop();
    }

    // The remote operator's Esc, posted by the injector with its marker, passes.
    auto poster = platform::EventPoster::openX11();
    ASSERT_TRUE(poster);
    for (auto type : { platform::InputEventType::keyDown, platform::InputEventType::keyUp }) {
        platform::InputEvent esc;
        esc.type = type;
        esc.keyCode = 53;
        ASSERT_TRUE(poster->post(esc, InputInjector::syntheticMarker));
    }
    QTest::qWait(600);
    EXPECT_TRUE(curtain.isUp());
    EXPECT_EQ(windows->windows().size(), 2u);

    // An Esc from elsewhere lifts it: the windows go, and the capture excludes nothing.
    ASSERT_TRUE(test::runTool("xdotool", { "key", "Escape" }));
    ASSERT_TRUE(test::pumpUntil([&] { return !curtain.isUp(); }, 5s));
    EXPECT_EQ(lines.back(), "[curtain] down: someone at this computer pressed Esc");
    EXPECT_TRUE(windows->windows().empty());
    EXPECT_FALSE(windows->watchingKeys());
    EXPECT_TRUE(CaptureExclusions::windowIDs().empty());
    for (QPoint p : probes)
        EXPECT_TRUE(test::pumpUntil([&] { return test::shownAtPoint(p) == QColor(Qt::green); }, 5s));

    // Up again, the chord lifts it.
    raiseAndCheck();
    ASSERT_TRUE(test::runTool("xdotool", { "key", "ctrl+alt+shift+c" }));
    ASSERT_TRUE(test::pumpUntil([&] { return !curtain.isUp(); }, 5s));
    EXPECT_EQ(lines.back(), "[curtain] down: someone at this computer pressed the escape chord");
    EXPECT_TRUE(windows->windows().empty());

    curtain.setPresenter({});
    curtain.setLog({});
    delete windows;
    wm.terminate();
    wm.waitForFinished(3000);
}

} // namespace
} // namespace kovra
