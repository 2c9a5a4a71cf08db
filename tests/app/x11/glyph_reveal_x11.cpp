// A bar item's reveal card on the test's Xvfb under openbox, read back from the X server over a
// white window: without a compositing manager it has no see-through shadow room (which shows as a
// black frame there), and under xcompmgr it has it again and the room shows what lies beneath.
#include "app/ui/ribbon/glyph_reveal.h"
#include "platform/native_window_frame.h"
#include "support/async_wait.h"
#include "support/window_manager.h"
#include "support/xvfb_test_main.h"
#include "x_client.h"

#include <QDir>
#include <QImage>
#include <QPalette>
#include <QProcess>
#include <QStandardPaths>
#include <QWidget>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

// Pixels of `area` on the screen that are pure black: what an uncomposited see-through pixel shows.
int blackPixels(const std::string& display, const QRect& area)
{
    const auto screen = glass::grabWindow(display);
    if (!screen)
        return -1;
    int black = 0;
    for (int y = std::max(0, area.top()); y <= std::min(screen->height - 1, area.bottom()); ++y)
        for (int x = std::max(0, area.left()); x <= std::min(screen->width - 1, area.right()); ++x) {
            const uint8_t* px = screen->row(y) + size_t(x) * 4;
            black += px[0] == 0 && px[1] == 0 && px[2] == 0;
        }
    return black;
}

// The bubble's own colour shows inside its left edge, left of its words: the card is on the screen.
bool cardShown(const std::string& display, const QRect& area, int margin)
{
    const QPoint at(area.left() + margin + 4, area.center().y());
    const auto screen = glass::grabWindow(display);
    if (!screen || !QRect(0, 0, screen->width, screen->height).contains(at))
        return false;
    const uint8_t* px = screen->row(at.y()) + size_t(at.x()) * 4;
    return std::abs(px[2] - 21) <= 3 && std::abs(px[1] - 23) <= 3 && std::abs(px[0] - 31) <= 3;
}

TEST(GlyphRevealOnX, ItsShadowRoomIsSeeThroughOnlyUnderACompositingManager)
{
    const QString openbox = QStandardPaths::findExecutable("openbox");
    const QString xcompmgr = QStandardPaths::findExecutable("xcompmgr");
    if (!test::onXvfbDisplay() || openbox.isEmpty() || xcompmgr.isEmpty())
        GTEST_SKIP() << "needs Xvfb, openbox and xcompmgr";
    const std::string display = qgetenv("DISPLAY").toStdString();
    QProcess wm;
    wm.start(openbox, {});
    ASSERT_TRUE(test::waitForWindowManager(display));

    // A white window beneath, as another program's.
    QWidget backdrop(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    QPalette white = backdrop.palette();
    white.setColor(QPalette::Window, Qt::white);
    backdrop.setPalette(white);
    backdrop.setAutoFillBackground(true);
    backdrop.setGeometry(0, 0, 640, 480);
    backdrop.show();

    QProcess compositor;
    for (const bool composited : { false, true }) {
        SCOPED_TRACE(composited ? "under xcompmgr" : "without a compositing manager");
        if (composited) {
            compositor.start(xcompmgr, {});
            ASSERT_TRUE(test::pumpUntil([] { return platform::compositingManagerRuns(); }, 10s))
                << compositor.readAllStandardError().toStdString();
        }
        EXPECT_EQ(platform::compositingManagerRuns(), composited);
        ui::GlyphReveal reveal;
        reveal.setTexts(QStringLiteral("Bring a Window Over"),
            QStringLiteral("Bring one window from deskpc onto this computer, as its own window here."), {});
        reveal.showBeside(QRect(300, 60, 28, 28), {});
        const bool shown = test::pumpUntil(
            [&] { return cardShown(display, reveal.frameGeometry(), reveal.shadowMargin()); }, 10s);
        EXPECT_EQ(reveal.shadowMargin(), composited ? 12 : 0);
        EXPECT_EQ(blackPixels(display, reveal.frameGeometry()), 0)
            << "a black frame around the card at " << reveal.frameGeometry().x() << ","
            << reveal.frameGeometry().y() << " " << reveal.width() << "x" << reveal.height();
        if (qEnvironmentVariableIsSet("KOVRA_REVEAL_PNGS") || !shown) {
            const auto screen = glass::grabWindow(display);
            QImage(screen->bgra.data(), screen->width, screen->height, QImage::Format_RGB32)
                .copy(reveal.frameGeometry().adjusted(-20, -20, 20, 20))
                .save(qEnvironmentVariable("KOVRA_REVEAL_PNGS", QDir::tempPath())
                    + (composited ? QStringLiteral("/reveal-composited.png")
                                  : QStringLiteral("/reveal-plain.png")));
        }
        ASSERT_TRUE(shown) << "the card never showed";
    }
    compositor.terminate();
    compositor.waitForFinished(5000);
    wm.terminate();
    wm.waitForFinished(5000);
}

} // namespace
} // namespace kovra
