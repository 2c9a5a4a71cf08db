// The tray label on a real tray host: trayer embeds the icon, and the X server's pixels under it
// show the label of each host phase and viewer count.
#include "app/shell/brand.h"
#include "app/shell/status_item.h"
#include "app/shell/theme_store.h"
#include "app/ui/menubar/menubar_label.h"
#include "host/quiet_host.h"
#include "support/temp_home.h"
#include "x11/tray_support.h"

#include <QTest>
#include <gtest/gtest.h>

namespace kovra {
namespace {

struct TrayFixture : ::testing::Test {
    test::TempHome home;
    std::filesystem::path root { home.path().toStdString() };
    platform::Defaults defaults { root / "KovraDesktop.ini" };
    ThemeStore theme { defaults };

    HostController::Services services() { return test::quietHostServices(defaults); }
};

TEST_F(TrayFixture, TheTrayShowsTheLiveLabel)
{
    test::TrayHost tray;
    if (!tray.ok())
        GTEST_SKIP() << tray.why().toStdString();
    HostController host(services());
    auto item = StatusItem::makeTray();
    ASSERT_TRUE(item);
    MenuBarLabel label(host, theme, *item);
    ASSERT_TRUE(test::showPlaced(*item)) << "the tray never placed the icon";
    const QRect frame = item->geometry();

    const QColor accent = theme.scheme().accent;
    const QColor ok = Brand::ok();
    struct Case {
        const char* what;
        bool publishing;
        int viewers;
        bool okDot;
        bool accentMark;
        bool whiteDigits;
    };
    const Case cases[] = {
        { "off", false, 0, false, false, false },
        { "publishing, nobody: ok dot", true, 0, true, false, false },
        { "one viewer: accent symbol and dot", true, 1, false, true, false },
        { "three viewers: accent badge, white digit", true, 3, false, true, true },
        { "stopped again", false, 0, false, false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.setPublishing(c.publishing);
        host.setViewers(c.viewers);
        // The tray repaints the embedded icon on its own time.
        const auto matches = [&] {
            const QImage shot = test::grabScreen(frame);
            return (test::pixelsNear(shot, ok) >= 3) == c.okDot
                && (test::pixelsNear(shot, accent) >= 3) == c.accentMark
                && (test::pixelsNear(shot, Qt::white, 40) >= 1) == c.whiteDigits;
        };
        EXPECT_TRUE(test::pumpUntil(matches, std::chrono::seconds(5)))
            << "ok " << test::pixelsNear(test::grabScreen(frame), ok) << " accent "
            << test::pixelsNear(test::grabScreen(frame), accent) << " white "
            << test::pixelsNear(test::grabScreen(frame), Qt::white, 40);
    }
}

} // namespace
} // namespace kovra
