// The lock covers on a private Xvfb with two RandR monitors and openbox: a cover on each monitor
// above every other window, darkened root wallpaper as their ground, left out of the host's real
// capture (which shows the desktop under them), rebuilt when a monitor comes or goes.
#include "app/lock/cover_look.h"
#include "app/lock/cover_view.h"
#include "app/lock/cover_windows.h"
#include "engine/streamer/capture_exclusions.h"
#include "platform/capture_test_support.h"
#include "platform/screen_capture.h"
#include "support/temp_home.h"
#include "support/window_manager.h"
#include "x11/tray_support.h"

#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <xcb/xcb.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

// Sets the root window's background pixmap the way wallpaper setters do (_XROOTPMAP_ID), one
// colour; the connection stays open so the pixmap lives.
struct RootWallpaper {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool ok = false;
    explicit RootWallpaper(uint32_t rgb)
    {
        if (xcb_connection_has_error(c))
            return;
        xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        xcb_create_pixmap(c, s->root_depth, pixmap, s->root, s->width_in_pixels, s->height_in_pixels);
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t all { 0, 0, s->width_in_pixels, s->height_in_pixels };
        xcb_poly_fill_rectangle(c, pixmap, gc, 1, &all);
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, "_XROOTPMAP_ID"), nullptr);
        if (!reply)
            return;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, s->root, reply->atom, XCB_ATOM_PIXMAP, 32, 1, &pixmap);
        xcb_change_window_attributes(c, s->root, XCB_CW_BACK_PIXMAP, &pixmap);
        xcb_clear_area(c, 0, s->root, 0, 0, 0, 0);
        std::free(reply);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // a round trip
        ok = true;
    }
    ~RootWallpaper() { xcb_disconnect(c); }
};

struct Monitors {
    bool ok = false;
    Monitors()
    {
        ok = test::runTool("xrandr", { "--setmonitor", "LEFT", "320/85x480/127+0+0", "screen" })
            && test::runTool("xrandr", { "--setmonitor", "RIGHT", "320/85x480/127+320+0", "none" })
            && test::pumpUntil([] { return QGuiApplication::screens().size() == 2; }, 5s);
    }
    ~Monitors()
    {
        test::runTool("xrandr", { "--delmonitor", "RIGHT" });
        test::runTool("xrandr", { "--delmonitor", "LEFT" });
        test::pumpUntil([] { return QGuiApplication::screens().size() == 1; }, 5s);
    }
};

// What the screen shows at a global point.
QColor shownAt(QPoint global)
{
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->geometry().contains(global)) {
            const QPoint local = global - screen->geometry().topLeft();
            return screen->grabWindow(0, local.x(), local.y(), 1, 1).toImage().pixelColor(0, 0);
        }
    return {};
}

TEST(LockCoverOnX, CoversEveryMonitorAboveOtherWindowsOnTheDarkenedWallpaper)
{
    if (!test::onXvfbDisplay() || QStandardPaths::findExecutable("xrandr").isEmpty()
        || QStandardPaths::findExecutable("openbox").isEmpty())
        GTEST_SKIP() << "needs Xvfb, xrandr and openbox";
    test::TempHome home;
    QProcess wm;
    wm.start(QStandardPaths::findExecutable("openbox"), {});
    ASSERT_TRUE(wm.waitForStarted(5000));
    // A window mapped while openbox is still starting is left unmapped for good: wait until it runs.
    ASSERT_TRUE(test::waitForWindowManager(qEnvironmentVariable("DISPLAY").toStdString()));
    RootWallpaper wallpaper(0xc82828); // red
    ASSERT_TRUE(wallpaper.ok);
    Monitors monitors;
    ASSERT_TRUE(monitors.ok) << "the display did not take two monitors";

    // An ordinary window the covers must hide, one on each monitor.
    std::vector<std::unique_ptr<QWidget>> others;
    for (QRect at : { QRect(40, 60, 200, 200), QRect(380, 60, 200, 200) }) {
        auto w = std::make_unique<QWidget>();
        w->setAutoFillBackground(true);
        QPalette palette;
        palette.setColor(QPalette::Window, Qt::green);
        w->setPalette(palette);
        w->setGeometry(at);
        w->show();
        others.push_back(std::move(w));
    }
    ASSERT_TRUE(test::pumpUntil([&] { return shownAt({ 140, 160 }) == QColor(Qt::green); }, 5s));

    bool looked = false;
    std::vector<std::string> lines;
    KovraLockLook::refresh([&](const std::string& l) { lines.push_back(l); }, [&] { looked = true; });
    ASSERT_TRUE(test::pumpUntil([&] { return looked; }, 10s));
    EXPECT_EQ(KovraLockLook::wallpapers().size(), 2u);
    EXPECT_EQ(lines.back(), "wallpaper: 2 display(s)");

    KovraLockCover cover;
    cover.build({});
    ASSERT_EQ(cover.windows().size(), 2u);
    ASSERT_TRUE(test::pumpUntil([&] { return cover.coversEveryScreen(); }, 5s));
    EXPECT_EQ(CaptureExclusions::windowIDs(), cover.windowIDs());
    // Each monitor shows its cover over the green window: the wallpaper's red, darkened only
    // behind the clock and the field.
    for (QPoint p : { QPoint(140, 240), QPoint(480, 240), QPoint(10, 470), QPoint(630, 10) }) {
        ASSERT_TRUE(test::pumpUntil(
            [&] {
                const QColor c = shownAt(p);
                return c.red() > 150 && c.green() < 80;
            },
            5s))
            << p.x() << "," << p.y() << " shows " << shownAt(p).name().toStdString();
    }
    const QColor underField = shownAt({ 160, 480 - 80 });
    EXPECT_LT(underField.red(), 160) << underField.name().toStdString();

    // The host's real capture of the left monitor, leaving the covers out, shows the desktop
    // under them: the green window and the wallpaper, not the cover.
    {
        auto capture = platform::makeScreenCapture(platform::ScreenCaptureBackend::x11);
        uint32_t left = 0;
        const auto content = capture->shareableContent(false, true);
        for (const auto& d : content->displays)
            if (d.frame.x == 0)
                left = d.displayId;
        ASSERT_NE(left, 0u);
        const auto ids = cover.windowIDs();
        platform::StreamConfiguration config;
        config.showsCursor = false;
        test::SampleCollector collector;
        auto stream
            = capture->createStream(platform::ContentFilter::forDisplay(left, { ids.begin(), ids.end() }),
                config, collector.stopHandler());
        stream->addOutput(platform::StreamOutputType::screen, collector.handler());
        stream->start();
        // The test's own windows repaint through this thread's event loop: keep it running.
        std::optional<platform::CaptureSample> frame;
        test::pumpUntil(
            [&] {
                frame = collector.waitFor(
                    0,
                    [](const platform::CaptureSample& sample) {
                        return test::pixelAt(*sample.imageBuffer, 140, 160) == 0xff00ff00u;
                    },
                    0ms);
                return frame.has_value();
            },
            5s);
        ASSERT_TRUE(frame) << "the window under the cover is not in the picture";
        EXPECT_EQ(test::pixelAt(*frame->imageBuffer, 300, 400), 0xffc82828u) << "the wallpaper";
        stream->stop();
    }

    // A window raised later goes under the covers again at the next raise.
    others[0]->raise();
    others[0]->activateWindow();
    QTest::qWait(700);
    EXPECT_NE(shownAt({ 140, 240 }), QColor(Qt::green));

    // A monitor going away takes its cover; one coming back gets a new cover.
    test::runTool("xrandr", { "--delmonitor", "RIGHT" });
    ASSERT_TRUE(
        test::pumpUntil([&] { return cover.windows().size() == 1 && cover.coversEveryScreen(); }, 5s));
    test::runTool("xrandr", { "--setmonitor", "RIGHT", "320/85x480/127+320+0", "none" });
    ASSERT_TRUE(
        test::pumpUntil([&] { return cover.windows().size() == 2 && cover.coversEveryScreen(); }, 5s));
    EXPECT_EQ(CaptureExclusions::windowIDs(), cover.windowIDs());
    ASSERT_TRUE(test::pumpUntil([&] { return shownAt({ 480, 240 }) != QColor(Qt::green); }, 5s));

    cover.tearDown();
    EXPECT_TRUE(CaptureExclusions::windowIDs().empty());
    ASSERT_TRUE(test::pumpUntil([&] { return shownAt({ 140, 160 }) == QColor(Qt::green); }, 5s));
    KovraLockLook::release();
    wm.terminate();
    wm.waitForFinished(3000);
}

// A lock while a viewer watches: the host's real capture already runs when the covers are built,
// and follows the exclusions the way the host's streamer does (a new filter on each change, given
// a while later: the streamer reads the window listing first, behind other work). Not one picture
// from the lock on shows a cover: each shows the window under it.
TEST(LockCoverOnX, ACaptureRunningWhenTheLockComesUpNeverShowsTheCover)
{
    if (!test::onXvfbDisplay() || QStandardPaths::findExecutable("openbox").isEmpty())
        GTEST_SKIP() << "needs Xvfb and openbox";
    test::TempHome home;
    QProcess wm;
    wm.start(QStandardPaths::findExecutable("openbox"), {});
    ASSERT_TRUE(wm.waitForStarted(5000));
    ASSERT_TRUE(test::waitForWindowManager(qEnvironmentVariable("DISPLAY").toStdString()));
    QWidget under;
    under.setAutoFillBackground(true);
    QPalette palette;
    palette.setColor(QPalette::Window, Qt::green);
    under.setPalette(palette);
    under.setGeometry(40, 60, 200, 200);
    under.show();
    ASSERT_TRUE(test::pumpUntil([&] { return shownAt({ 140, 160 }) == QColor(Qt::green); }, 5s));

    auto capture = platform::makeScreenCapture(platform::ScreenCaptureBackend::x11);
    const auto content = capture->shareableContent(false, true);
    ASSERT_FALSE(content->displays.empty());
    const uint32_t display = content->displays.front().displayId;
    platform::StreamConfiguration config;
    config.showsCursor = false;
    std::atomic<int> frames { 0 };
    std::atomic<int> showingCover { 0 };
    std::atomic<uint32_t> shown { 0 };
    test::SampleCollector stops;
    auto stream = capture->createStream(
        platform::ContentFilter::forDisplay(display, {}), config, stops.stopHandler());
    stream->addOutput(platform::StreamOutputType::screen,
        [&](const platform::CaptureSample& sample, platform::StreamOutputType) {
            if (!sample.imageBuffer)
                return;
            const uint32_t pixel = test::pixelAt(*sample.imageBuffer, 140, 160);
            if (pixel != 0xff00ff00u) {
                ++showingCover;
                shown = pixel;
            }
            ++frames;
        });
    stream->start();
    ASSERT_TRUE(test::pumpUntil([&] { return frames.load() > 0; }, 5s));
    const auto following = CaptureExclusions::observe([&](std::shared_ptr<void> taken) {
        QTimer::singleShot(300, [&, taken] {
            const auto ids = CaptureExclusions::windowIDs();
            stream->updateContentFilter(
                platform::ContentFilter::forDisplay(display, { ids.begin(), ids.end() }));
        });
    });

    KovraLockCover cover;
    cover.build({});
    ASSERT_TRUE(test::pumpUntil([&] { return cover.coversEveryScreen(); }, 5s));
    // The cover is on the screen over the window, and pictures made after that are in.
    ASSERT_TRUE(test::pumpUntil([&] { return shownAt({ 140, 160 }) != QColor(Qt::green); }, 5s));
    const int seen = frames.load();
    EXPECT_TRUE(test::pumpUntil([&] { return frames.load() >= seen + 3; }, 5s)) << "no pictures came";
    EXPECT_EQ(showingCover.load(), 0)
        << "of " << frames.load() << " pictures, one showing 0x" << std::hex << shown.load();
    stream->stop();
    cover.tearDown();
    wm.terminate();
    wm.waitForFinished(3000);
}

TEST(LockCoverOnX, TheLabelIsDraggedAcrossMonitorsAndLandsOnTheSameSpotEverywhere)
{
    if (!test::onXvfbDisplay() || QStandardPaths::findExecutable("xrandr").isEmpty())
        GTEST_SKIP() << "needs Xvfb and xrandr";
    test::TempHome home;
    Monitors monitors;
    ASSERT_TRUE(monitors.ok) << "the display did not take two monitors";
    KovraLockCover cover;
    cover.build({});
    ASSERT_TRUE(test::pumpUntil([&] { return cover.coversEveryScreen(); }, 5s));
    KovraLockCoverView* left = cover.windows()[0]->view();
    KovraLockCoverView* right = cover.windows()[1]->view();
    if (cover.windows()[0]->geometry().x() != 0)
        std::swap(left, right);
    // A view's bottom-left point as a global (top-left, y down) one.
    const auto global = [](KovraLockCoverView* view, QPointF local) {
        const QRect g = view->window()->geometry();
        return QPointF(g.x() + local.x(), g.y() + g.height() - local.y());
    };
    const QPointF label = left->badgeFrame().center();
    EXPECT_EQ(left->spot(), KovraLockBadgeSpot::aboveName);

    // A click on the label that moves less than 3 points changes nothing.
    EXPECT_EQ(cover.pointerDown(global(left, label)), KovraLockHit::label);
    cover.pointerDragged(global(left, label + QPointF(2, 0)));
    EXPECT_FALSE(left->dragging());
    EXPECT_EQ(cover.pointerUp(global(left, label + QPointF(2, 0))), std::nullopt);
    EXPECT_EQ(left->spot(), KovraLockBadgeSpot::aboveName);

    // Pressed on the left monitor, dragged onto the right one's top-right corner: the drag moves
    // there, the left label goes back to its spot; the release lands both on the lit spot.
    EXPECT_EQ(cover.pointerDown(global(left, label)), KovraLockHit::label);
    cover.pointerDragged(global(left, label + QPointF(40, 40)));
    EXPECT_TRUE(left->dragging());
    const QPointF corner
        = BadgeSpots::point(KovraLockBadgeSpot::topRight, right->size(), KovraLockCoverView::badgeSize(), 0);
    cover.pointerDragged(global(right, corner));
    EXPECT_FALSE(left->dragging());
    EXPECT_TRUE(right->dragging());
    EXPECT_EQ(right->litZone(), KovraLockBadgeSpot::topRight);
    EXPECT_EQ(cover.pointerUp(global(right, corner)), KovraLockBadgeSpot::topRight);
    EXPECT_EQ(left->spot(), KovraLockBadgeSpot::topRight);
    EXPECT_EQ(right->spot(), KovraLockBadgeSpot::topRight);
    EXPECT_FALSE(right->zonesShown());

    // Elsewhere, the field, and a point outside every cover.
    EXPECT_EQ(cover.pointerDown(global(left, { 10, 300 })), KovraLockHit::elsewhere);
    EXPECT_EQ(cover.pointerDown(global(left, left->fieldRect().center())), KovraLockHit::field);
    EXPECT_EQ(cover.pointerDown({ 5000, 5000 }), KovraLockHit::elsewhere);
    // A drag under way ends with cancelDrag, the label back on its spot.
    const QPointF moved = left->badgeFrame().center();
    EXPECT_EQ(cover.pointerDown(global(left, moved)), KovraLockHit::label);
    cover.pointerDragged(global(left, moved - QPointF(60, 60)));
    EXPECT_TRUE(cover.cancelDrag(false));
    EXPECT_FALSE(cover.cancelDrag(false));
    EXPECT_EQ(left->badgeFrame().center(), moved);
    cover.tearDown();
    EXPECT_TRUE(cover.windows().empty());
}

} // namespace
} // namespace kovra
