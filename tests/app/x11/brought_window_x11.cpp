// A window brought over from another computer opens whole on this screen under a real window
// manager: its frame (openbox's title bar and borders) inside the work area the manager publishes,
// even when the window asked for more room than the screen has.
#include "app/viewer/open/tarnwell_window.h"
#include "support/async_wait.h"
#include "support/temp_home.h"
#include "support/window_frame_probe.h"
#include "support/xvfb_test_main.h"
#include "x11/tray_support.h"

#include <QApplication>
#include <QPointer>
#include <QRect>
#include <QTest>
#include <gtest/gtest.h>

#include <optional>

namespace kovra {
namespace {

using namespace std::chrono_literals;

TEST(BroughtWindowX11, ABroughtOverWindowOpensWithItsWholeFrameInsideTheWorkArea)
{
    test::TrayHost wm;
    if (!wm.why().isEmpty())
        GTEST_SKIP() << "needs Xvfb, openbox and trayer: " << wm.why().toStdString();
    test::TempHome home;
    // It opens at 800x600, more than this 640x480 screen holds.
    viewer::teleport::TarnwellWindowRequest request { "Studio", 77, "org.example.xedit", "Xedit", "xedit" };
    QPointer<viewer::teleport::TarnwellWindow> window = viewer::teleport::TarnwellWindow::open(request);
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 10000));
    std::optional<test::FrameOnScreen> seen;
    const bool inside = test::pumpUntil(
        [&] {
            seen = test::frameOnScreen(xcb_window_t(window->winId()));
            return seen && !seen->workArea.isEmpty() && seen->workArea.contains(seen->frame);
        },
        10s);
    ASSERT_TRUE(seen) << "the window manager never framed the window";
    EXPECT_TRUE(inside) << "frame " << test::rectWords(seen->frame) << " runs out of the work area "
                        << test::rectWords(seen->workArea);
    window->close();
    QApplication::processEvents();
}

} // namespace
} // namespace kovra
