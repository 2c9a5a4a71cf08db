// The host panel on a real tray host, clicked with the real pointer (xdotool): it opens under the
// icon, closes on a second click or one outside, refuses an immediate reopen, and the right-click
// menu opens it too.
#include "app/shell/app_presence.h"
#include "app/shell/theme_store.h"
#include "app/ui/menubar/host_panel.h"
#include "app/ui/menubar/menubar_label.h"
#include "app/ui/menubar/menubar_panel.h"
#include "host/quiet_host.h"
#include "support/temp_home.h"
#include "x11/tray_support.h"

#include <QApplication>
#include <QMenu>
#include <QTest>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

bool xdotool(const QStringList& args)
{
    QProcess p;
    p.start(QStandardPaths::findExecutable("xdotool"), args);
    return p.waitForFinished(10000) && p.exitCode() == 0;
}

bool clickAt(QPoint at, int button = 1)
{
    // No --sync: it waits for a motion that never comes when the pointer is there already.
    if (!xdotool({ "mousemove", QString::number(at.x()), QString::number(at.y()) }))
        return false;
    QTest::qWait(100);
    return xdotool({ "click", QString::number(button) });
}

TEST(TrayPanelOnX, ClicksOpenCloseAndGuardThePanel)
{
    test::TrayHost tray;
    if (!tray.ok())
        GTEST_SKIP() << tray.why().toStdString();
    if (QStandardPaths::findExecutable("xdotool").isEmpty())
        GTEST_SKIP() << "needs xdotool";
    test::TempHome home;
    const std::filesystem::path root { home.path().toStdString() };
    platform::Defaults defaults { root / "KovraDesktop.ini" };
    ThemeStore theme { defaults };
    HostController host(test::quietHostServices(defaults));

    AppPresence presence(defaults, false);
    StatusItem* item = presence.statusItem();
    ASSERT_TRUE(item);
    MenuBarLabel label(host, theme, *item);
    MenuBarPanel panel(presence);
    ASSERT_TRUE(panel.install([&] { return new HostPanel(host, theme, {}); }));
    presence.apply();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    ASSERT_TRUE(test::showPlaced(*item)) << "the tray never placed the icon";
    const QRect icon = item->geometry();

    // A click opens the panel under the icon, on screen.
    ASSERT_TRUE(clickAt(icon.center()));
    ASSERT_TRUE(test::pumpUntil([&] { return panel.popover() && panel.popover()->isVisible(); }, 5s));
    const QRect frame = panel.popover()->frameGeometry();
    EXPECT_GE(frame.top(), icon.bottom() - 1) << "under the icon";
    EXPECT_LE(frame.top(), icon.bottom() + 40);
    EXPECT_TRUE(frame.left() <= icon.center().x() && icon.center().x() <= frame.right());
    EXPECT_TRUE(screen.contains(frame));
    EXPECT_GT(frame.width(), 200);
    EXPECT_GT(frame.height(), 150);

    // A click outside closes it.
    ASSERT_TRUE(clickAt(QPoint(20, screen.height() - 20)));
    ASSERT_TRUE(test::pumpUntil([&] { return !panel.popover(); }, 5s));

    // Open again; a second click on the icon closes it and does not reopen it.
    QTest::qWait(400);
    ASSERT_TRUE(clickAt(icon.center()));
    ASSERT_TRUE(test::pumpUntil([&] { return panel.popover() != nullptr; }, 5s));
    ASSERT_TRUE(clickAt(icon.center()));
    ASSERT_TRUE(test::pumpUntil([&] { return !panel.popover(); }, 5s));
    QTest::qWait(600);
    EXPECT_FALSE(panel.popover()) << "the closing click reopened the panel";

    // The right-click menu's "Open Kovra Panel" opens it.
    ASSERT_TRUE(clickAt(icon.center(), 3));
    QMenu* menu = nullptr;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            return menu && menu->isVisible();
        },
        5s));
    QAction* openPanel = nullptr;
    for (QAction* a : menu->actions())
        if (a->text() == "Open Kovra Panel")
            openPanel = a;
    ASSERT_TRUE(openPanel);
    const QPoint row = menu->mapToGlobal(menu->actionGeometry(openPanel).center());
    ASSERT_TRUE(clickAt(row));
    EXPECT_TRUE(test::pumpUntil([&] { return panel.popover() && panel.popover()->isVisible(); }, 5s));
    if (panel.popover())
        panel.popover()->close();
}

} // namespace
} // namespace kovra
