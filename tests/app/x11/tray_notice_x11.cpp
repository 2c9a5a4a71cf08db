// The anchored notice on a real tray host, with the real pointer (xdotool): it hangs under the
// icon, leaves the focus where it was (asked of the window manager from outside, xdotool), stays
// while the pointer rests on it, goes by itself once the pointer has left, and a new notice
// replaces the old one at once.
#include "app/shell/app_presence.h"
#include "app/shell/brand.h"
#include "app/ui/menubar/menubar_toast.h"
#include "support/temp_home.h"
#include "x11/tray_support.h"

#include <QPointer>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <algorithm>

namespace kovra {
namespace {

using namespace std::chrono_literals;

QString activeWindow()
{
    QProcess p;
    p.start(QStandardPaths::findExecutable("xdotool"), { "getactivewindow" });
    test::pumpUntil([&] { return p.state() == QProcess::NotRunning; }, 5s);
    return QString::fromLatin1(p.readAllStandardOutput()).trimmed();
}

TEST(TrayNoticeOnX, HangsUnderTheIconKeepsTheFocusPausesUnderThePointerAndIsReplaced)
{
    test::TrayHost tray;
    if (!tray.ok())
        GTEST_SKIP() << tray.why().toStdString();
    if (QStandardPaths::findExecutable("xdotool").isEmpty())
        GTEST_SKIP() << "needs xdotool";
    test::TempHome home;
    platform::Defaults defaults { std::filesystem::path(home.path().toStdString()) / "KovraDesktop.ini" };
    AppPresence presence(defaults, false);
    StatusItem* item = presence.statusItem();
    ASSERT_TRUE(item);
    item->setIcon(QIcon(QPixmap(22, 22)));
    ASSERT_TRUE(test::showPlaced(*item)) << "the tray never placed the icon";
    const QRect icon = item->geometry();
    MenuBarToast& toast = MenuBarToast::shared();
    toast.anchor = [item]() -> std::optional<QRect> { return item->geometry(); };

    // A window of this process has the focus before the notice comes.
    QWidget keeper;
    keeper.setWindowTitle("focus keeper");
    keeper.setGeometry(20, 300, 200, 120);
    keeper.show();
    const QString keeperId = QString::number(keeper.winId());
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            test::runTool("xdotool", { "windowactivate", keeperId });
            QTest::qWait(200);
            return activeWindow() == keeperId;
        },
        20s));
    test::runTool("xdotool", { "mousemove", "30", "460" });

    ASSERT_TRUE(toast.show("Up", "under the icon", std::nullopt, std::nullopt, 1.0));
    QPointer<QWidget> notice = toast.window();
    ASSERT_TRUE(test::pumpUntil([&] { return notice && notice->windowOpacity() > 0.99; }, 3s));
    const QRect frame = notice->frameGeometry();
    EXPECT_GE(frame.top(), icon.bottom()) << "below the icon";
    EXPECT_LE(frame.top(), icon.bottom() + 12);
    EXPECT_TRUE(frame.left() <= icon.center().x() && icon.center().x() <= frame.right());
    EXPECT_TRUE(QGuiApplication::primaryScreen()->geometry().contains(frame));
    // The caret under the icon and the card's corners show the card's dark, never a light window
    // background (there is no compositor here).
    const auto light = [](const QImage& image) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                n += qGray(image.pixel(x, y)) > 200;
        return n;
    };
    const int caretX = std::clamp(icon.center().x(), frame.left() + 20, frame.right() - 20);
    EXPECT_EQ(light(test::grabScreen(QRect(caretX - 2, frame.top() + 3, 5, 3))), 0) << "a light caret";
    EXPECT_GE(
        test::pixelsNear(test::grabScreen(QRect(caretX - 2, frame.top() + 4, 5, 2)), Brand::card(), 12), 1);
    EXPECT_EQ(light(test::grabScreen(QRect(frame.left(), frame.bottom() - 2, 3, 3))), 0) << "a light corner";
    EXPECT_EQ(activeWindow(), keeperId) << "the notice took the focus";
    EXPECT_EQ(QGuiApplication::applicationState(), Qt::ApplicationActive);

    // The pointer rests on it past its lifetime: it stays; once the pointer leaves it goes.
    const QPoint middle = frame.center();
    ASSERT_TRUE(
        test::runTool("xdotool", { "mousemove", QString::number(middle.x()), QString::number(middle.y()) }));
    QTest::qWait(2000);
    EXPECT_TRUE(notice && notice->isVisible()) << "held while the pointer rests on it";
    EXPECT_EQ(activeWindow(), keeperId);
    ASSERT_TRUE(test::runTool("xdotool", { "mousemove", "30", "460" }));
    EXPECT_TRUE(test::pumpUntil([&] { return !notice; }, 4s)) << "it dismissed itself";

    // A new notice replaces the one up at once, without a fade.
    ASSERT_TRUE(toast.show("First", "one", std::nullopt, std::nullopt, 30));
    QPointer<QWidget> first = toast.window();
    ASSERT_TRUE(toast.show("Second", "two", std::nullopt, std::nullopt, 30));
    QTest::qWait(50);
    EXPECT_TRUE(!first || !first->isVisible());
    EXPECT_TRUE(toast.window() && toast.window()->isVisible());
    EXPECT_EQ(activeWindow(), keeperId);
    toast.dismiss(false);
    toast.anchor = nullptr;
}

} // namespace
} // namespace kovra
