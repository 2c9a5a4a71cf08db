// The host panel on a real tray host, clicked with the real pointer (xdotool): it opens under the
// icon, closes on a second click or one outside, refuses an immediate reopen, opens on the RandR
// monitor whose tray was clicked, and the right-click menu's rows act.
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

#include <map>

namespace kovra {
namespace {

using namespace std::chrono_literals;

using test::clickAt;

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

// Two RandR monitors side by side (each 320 × 480 on the 640 × 480 test display) while a test runs.
struct TwoMonitors {
    bool ok = false;
    TwoMonitors()
    {
        ok = test::runTool("xrandr", { "--setmonitor", "LEFT", "320/85x480/127+0+0", "screen" })
            && test::runTool("xrandr", { "--setmonitor", "RIGHT", "320/85x480/127+320+0", "none" })
            && test::pumpUntil([] { return QGuiApplication::screens().size() == 2; }, 5s);
    }
    ~TwoMonitors()
    {
        test::runTool("xrandr", { "--delmonitor", "RIGHT" });
        test::runTool("xrandr", { "--delmonitor", "LEFT" });
        test::pumpUntil([] { return QGuiApplication::screens().size() == 1; }, 5s);
    }
};

TEST(TrayPanelOnX, OpensOnTheMonitorWhoseTrayWasClicked)
{
    if (!test::onXvfbDisplay() || QStandardPaths::findExecutable("xdotool").isEmpty()
        || QStandardPaths::findExecutable("xrandr").isEmpty())
        GTEST_SKIP() << "needs Xvfb, xdotool and xrandr";
    TwoMonitors monitors;
    ASSERT_TRUE(monitors.ok) << "the display did not take two monitors";
    struct Case {
        const char* monitor;
        QRect expected;
    };
    const Case cases[] = { { "1", QRect(320, 0, 320, 480) }, { "0", QRect(0, 0, 320, 480) } };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("tray on monitor ") + c.monitor);
        test::TrayHost tray({ "--monitor", c.monitor });
        if (!tray.ok())
            GTEST_SKIP() << tray.why().toStdString();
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
        ASSERT_TRUE(test::showPlaced(*item, c.expected)) << "the tray never placed the icon on its monitor";
        const QRect icon = item->geometry();

        ASSERT_TRUE(clickAt(icon.center()));
        ASSERT_TRUE(test::pumpUntil([&] { return panel.popover() && panel.popover()->isVisible(); }, 5s));
        const QRect frame = panel.popover()->frameGeometry();
        EXPECT_TRUE(c.expected.contains(frame)) << "on the clicked monitor, whole";
        EXPECT_EQ(QGuiApplication::screenAt(frame.center())->geometry(), c.expected);
        EXPECT_GE(frame.top(), icon.bottom() - 1) << "under the icon";
        panel.popover()->close();
        ASSERT_TRUE(test::pumpUntil([&] { return !panel.popover(); }, 5s));
    }
}

TEST(TrayPanelOnX, RightClickMenuRowsAct)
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
    std::map<QString, int> ran;
    presence.openMainWindow = [&] { ++ran["main"]; };
    panel.lock = [&] { ++ran["lock"]; };
    panel.quit = [&] { ++ran["quit"]; };
    ASSERT_TRUE(panel.install([&] { return new HostPanel(host, theme, {}); }));
    presence.apply();
    ASSERT_TRUE(test::showPlaced(*item)) << "the tray never placed the icon";
    const QRect icon = item->geometry();

    // Right-clicks the icon and clicks the row titled `title` (in the submenu of `under`).
    const auto choose = [&](const QString& title, const QString& under = {}) {
        if (!clickAt(icon.center(), 3))
            return false;
        QMenu* menu = nullptr;
        if (!test::pumpUntil(
                [&] {
                    menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                    return menu && menu->isVisible();
                },
                5s))
            return false;
        const auto rowOf = [](QMenu* m, const QString& text) -> QAction* {
            for (QAction* a : m->actions())
                if (a->text() == text)
                    return a;
            return nullptr;
        };
        if (!under.isEmpty()) {
            QAction* parent = rowOf(menu, under);
            if (!parent || !clickAt(menu->mapToGlobal(menu->actionGeometry(parent).center())))
                return false;
            QMenu* sub = parent->menu();
            if (!test::pumpUntil([&] { return sub->isVisible(); }, 5s))
                return false;
            menu = sub;
        }
        QAction* row = rowOf(menu, title);
        return row && clickAt(menu->mapToGlobal(menu->actionGeometry(row).center()));
    };
    struct Case {
        QString title;
        QString under;
        std::function<bool()> done;
    };
    const Case cases[] = {
        { "Open " + AppPresence::appName(), {}, [&] { return ran["main"] == 1; } },
        { "Lock with Kovra Lock", {}, [&] { return ran["lock"] == 1; } },
        { "Quit Kovra", {}, [&] { return ran["quit"] == 1; } },
        { "Open Kovra Panel", {}, [&] { return panel.popover() && panel.popover()->isVisible(); } },
        { "Dock only", "Show In",
            [&] { return presence.choice() == PresenceChoice::dockOnly && !item->isVisible(); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        if (panel.popover()) {
            panel.popover()->close();
            QTest::qWait(400);
        }
        ASSERT_TRUE(choose(c.title, c.under));
        EXPECT_TRUE(test::pumpUntil(c.done, 5s));
        QTest::qWait(200);
    }
    presence.set(PresenceChoice::dockAndMenuBar);
    EXPECT_TRUE(item->isVisible()) << "the icon comes back with another choice";
}

} // namespace
} // namespace kovra
