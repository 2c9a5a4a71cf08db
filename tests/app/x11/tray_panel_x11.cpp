// The host panel on a real tray host, clicked with the real pointer (xdotool): it opens under the
// icon, closes on a second click or one outside, refuses an immediate reopen, opens on the RandR
// monitor whose tray was clicked, the right-click menu's rows act, and a full panel (three viewers,
// the tunnel card) keeps every control inside its width.
#include "app/host/viewing_devices.h"
#include "app/shell/app_presence.h"
#include "app/shell/theme_store.h"
#include "app/ui/menubar/host_panel.h"
#include "app/ui/menubar/menubar_label.h"
#include "app/ui/menubar/menubar_panel.h"
#include "app/ui/menubar/rail_card.h"
#include "host/quiet_host.h"
#include "rail/rail_rig.h"
#include "support/temp_home.h"
#include "x11/tray_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QScrollArea>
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

// A host whose LAN leg joins at once (no media server), so the panel shows the viewed phase.
struct InstantLanLeg : HostLeg {
    QCoro::Task<> shutdown() override { co_return; }
    QCoro::Task<> leaveRoomForQuit() override { co_return; }
};

TEST(TrayPanelOnX, AFullPanelKeepsEveryControlInsideItsWidthAndTheTunnelSwitchTakesAClick)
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
    HostController::Services services = test::quietHostServices(defaults);
    services.deviceId = "0123456789ab";
    services.serverDirectory = root / "bin";
    services.loopbackOnly = true;
    services.hooks.startHealWatchdog = [] {};
    services.timings.serverSettle = 10ms;
    services.hooks.joinLeg = [](LegJoin) -> QCoro::Task<std::shared_ptr<HostLeg>> {
        co_return std::make_shared<InstantLanLeg>();
    };
    HostController host(services);
    ViewingDevices viewing({ .firstSeen = [](const std::string&) { return std::chrono::system_clock::now(); },
        .drop = [](std::string) -> QCoro::Task<std::optional<std::string>> { co_return std::nullopt; } });
    rail::test::Rig rig;
    rig.defaults.setBool(rail::kIntentKey, false); // the person turned the tunnel off earlier
    rail::RailTunnel& tunnel = rig.make();

    AppPresence presence(defaults, false);
    StatusItem* item = presence.statusItem();
    ASSERT_TRUE(item);
    MenuBarLabel label(host, theme, *item);
    MenuBarPanel panel(presence);
    ASSERT_TRUE(panel.install([&] {
        HostPanelParts parts;
        parts.viewing = &viewing;
        parts.rail = &tunnel;
        parts.alwaysShowRailCard = true;
        parts.fixedQrText = QStringLiteral("https://example.invalid/pair");
        return new HostPanel(host, theme, std::move(parts));
    }));
    presence.apply();
    host.start();
    ASSERT_TRUE(test::pumpUntil([&] { return host.publishing(); }, 5s));
    // Three viewers with the long names people give their computers.
    viewing.rosterChanged({ { "lan-viewer-1", "Marguerite's MacBook Pro (Studio)", "lan" },
        { "ios-viewer-2", "Workshop iPad Pro 12.9-inch", "relay" },
        { "lan-viewer-3", "kovra-build-runner-07.office.example", "lan" } });
    host.setViewers(3);
    ASSERT_TRUE(test::pumpUntil([&] { return viewing.devices().size() == 3; }, 5s));
    ASSERT_TRUE(test::showPlaced(*item)) << "the tray never placed the icon";
    ASSERT_TRUE(clickAt(item->geometry().center()));
    ASSERT_TRUE(test::pumpUntil([&] { return panel.popover() && panel.popover()->isVisible(); }, 5s));
    QWidget* popover = panel.popover();
    auto* hostPanel = popover->findChild<HostPanel*>();
    auto* scroll = popover->findChild<QScrollArea*>(QStringLiteral("kovra.access.hostPanelScroll"));
    auto* pill = popover->findChild<QWidget*>(QStringLiteral("kovra.access.livePill"));
    auto* railSwitch = popover->findChild<QCheckBox*>(QStringLiteral("kovra.access.anywhere"));
    ASSERT_TRUE(hostPanel && scroll && pill && railSwitch);
    test::drainEvents();
    EXPECT_EQ(hostPanel->width(), 320);
    EXPECT_TRUE(QGuiApplication::primaryScreen()->geometry().contains(popover->frameGeometry()));

    // Every shown control lies inside the panel's width: in the header, in the scrolled sections
    // (whose rows may scroll out of sight downwards, never out at the right), and in the strip.
    const QRect panelRect = hostPanel->rect();
    const int viewport = scroll->viewport()->width();
    EXPECT_LE(scroll->widget()->width(), viewport) << "the sections are wider than what shows of them";
    for (QWidget* w : hostPanel->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(hostPanel) || w->width() <= 0 || w->parentWidget() == nullptr)
            continue;
        if (w == scroll->widget() || w->isAncestorOf(scroll) || w == scroll
            || w->objectName().startsWith("qt_"))
            continue;
        SCOPED_TRACE(w->metaObject()->className() + (" " + w->objectName().toStdString()));
        if (scroll->widget()->isAncestorOf(w)) {
            const QPoint left = w->mapTo(scroll->viewport(), QPoint(0, 0));
            EXPECT_GE(left.x(), 0);
            EXPECT_LE(left.x() + w->width(), viewport);
        } else {
            const QRect in(w->mapTo(hostPanel, QPoint(0, 0)), w->size());
            EXPECT_TRUE(panelRect.contains(in))
                << in.x() << "," << in.y() << " " << in.width() << "x" << in.height();
        }
    }

    // The person scrolls the panel down to the tunnel card and clicks its switch.
    const QRect shownPanel(hostPanel->mapToGlobal(QPoint(0, 0)), hostPanel->size());
    const auto switchShown = [&] {
        const QPoint at = railSwitch->mapTo(scroll->viewport(), railSwitch->rect().center());
        return scroll->viewport()->rect().contains(at);
    };
    for (int i = 0; i < 40 && !switchShown(); ++i) {
        ASSERT_TRUE(clickAt(shownPanel.center(), 5));
        test::drainEvents();
    }
    ASSERT_TRUE(switchShown()) << "the tunnel card's switch never scrolled into view";
    ASSERT_FALSE(tunnel.intent());
    ASSERT_TRUE(clickAt(railSwitch->mapToGlobal(railSwitch->rect().center())));
    EXPECT_TRUE(test::pumpUntil([&] { return tunnel.intent(); }, 5s))
        << "the click on the tunnel switch did not reach it";
    if (panel.popover())
        panel.popover()->close();
}

} // namespace
} // namespace kovra
