// The anchored notice: its placement as the table of its cases, the lifetime the environment may
// set, the contrast measure of its self-test, and a notice's life (replaced, paused while the
// pointer rests on it, dismissed by its timer and its action).
#include "app/shell/brand.h"
#include "app/ui/menubar/menubar_selftests.h"
#include "app/ui/menubar/menubar_toast.h"
#include "support/async_wait.h"

#include <QEnterEvent>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <limits>

namespace kovra {
namespace {

using namespace std::chrono_literals;

TEST(MenuBarToast, PlacementTable)
{
    // y up: a visible frame from x 0 to 1440 whose top is at 875; the item 22 tall above it.
    const QRectF visible(0, 0, 1440, 875);
    struct Case {
        const char* what;
        std::optional<QRectF> anchor;
        NoticePlacement expected;
    };
    const Case cases[] = {
        { "item at 1000: the apex right under it", QRectF(989, 876, 22, 22), { 696, 872, 304 } },
        { "near the left edge", QRectF(89, 876, 22, 22), { 8, 872, 92 } },
        { "near the right edge: caret limited", QRectF(1419, 876, 22, 22), { 1102, 872, 312 } },
        { "no item: fallback near the top right", std::nullopt, { 1096, 871, 304 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(noticePlacement(c.anchor, visible), c.expected);
    }
}

// The notice covers none of the app's own windows: it stays where nothing is, else goes below
// them, left or right of them, and nowhere when all of those are covered.
TEST(MenuBarToast, KeepsClearOfTheAppsWindowsTable)
{
    const QRect screen(0, 0, 1280, 800);
    const QRect notice(942, 30, 330, 150); // under an icon at the top right (each case's own else)
    struct Case {
        const char* what;
        std::vector<QRect> windows;
        std::optional<QRect> expected;
        QRect at = QRect(942, 30, 330, 150);
    };
    const Case cases[] = {
        { "no window", {}, notice },
        { "a window elsewhere", { QRect(0, 0, 600, 400) }, notice },
        { "the home window's top right under it: below it", { QRect(700, 0, 580, 300) },
            QRect(942, 308, 330, 150) },
        { "a tall window there: left of it", { QRect(900, 0, 380, 800) }, QRect(562, 30, 330, 150) },
        { "at the left edge under a tall window: right of it", { QRect(0, 0, 400, 800) },
            QRect(408, 30, 330, 150), QRect(10, 30, 330, 150) },
        { "the whole screen covered: nowhere", { QRect(0, 0, 1280, 800) }, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(clearOfWindows(c.at, c.windows, screen), c.expected);
    }
}

TEST(MenuBarToast, LifetimeFromTheEnvironmentTable)
{
    struct Case {
        QByteArray text;
        double expected;
    };
    const Case cases[] = {
        { QByteArray(), 12 },
        { "3.5", 3.5 },
        { " 5 ", 5 },
        { "abc", 12 },
        { "nan", 12 },
        { "inf", 12 },
        { "-2", 12 },
        { "0", 12 },
        { "1e12", 86400 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(toastSeconds(c.text, 12), c.expected) << c.text.constData();
    EXPECT_EQ(toastSeconds("nan", 20), 20) << "the preview's own default";
}

TEST(MenuBarToast, ContrastMeasure)
{
    EXPECT_NEAR(MenuBarToastSelfTest::ratio(Qt::white, Qt::black), 21.0, 1e-9);
    EXPECT_NEAR(MenuBarToastSelfTest::ratio(Brand::ink(), Brand::card()), 16.41, 0.01);
    // The brand's tertiary ink measures just above AA: the self-test's negative control fails.
    EXPECT_NEAR(MenuBarToastSelfTest::ratio(Brand::ink3(), Brand::card()), 4.54, 0.01);
    EXPECT_GE(MenuBarToastSelfTest::ratio(Brand::ink3(), Brand::card()), 4.5);
    EXPECT_EQ(MenuBarToastSelfTest::ratio(QColor(), QColor()), 1.0) << "unconvertible colours measure 0 each";
}

TEST(MenuBarToast, ReplacedPausedAndDismissed)
{
    MenuBarToast& toast = MenuBarToast::shared();
    toast.anchor = [] { return std::optional<QRect>(QRect(600, 0, 22, 22)); };

    ASSERT_TRUE(toast.show("First", "one", std::nullopt, std::nullopt, 30));
    QPointer<QWidget> first = toast.window();
    ASSERT_TRUE(first && first->isVisible());
    ASSERT_TRUE(toast.show("Second", "two", QStringLiteral("note"), std::nullopt, 0.3));
    QPointer<QWidget> second = toast.window();
    EXPECT_NE(first.data(), second.data());
    EXPECT_TRUE(!first || !first->isVisible()) << "the old notice goes at once";
    EXPECT_TRUE(second->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(second->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(second->width(), MenuBarToast::kWidth);

    // The pointer resting on it stops the timer; leaving starts the full lifetime again.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(second, &enter);
    EXPECT_FALSE(toast.timerRunning());
    QTest::qWait(500);
    EXPECT_EQ(toast.window(), second.data()) << "held past its lifetime while the pointer rests";
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(second, &leave);
    EXPECT_TRUE(toast.timerRunning());
    ASSERT_TRUE(test::pumpUntil([&] { return !second; }, 3s)) << "it dismissed itself";
    EXPECT_FALSE(toast.window());

    // The action runs once, then the notice fades out.
    int ran = 0;
    ASSERT_TRUE(toast.show(
        "Third", "three", std::nullopt, MenuBarToast::Action { "Turn it off", [&] { ++ran; } }, 30));
    QPointer<QWidget> third = toast.window();
    auto* action = third->findChild<QPushButton*>("action");
    ASSERT_TRUE(action);
    action->click();
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(toast.window());
    ASSERT_TRUE(test::pumpUntil([&] { return !third; }, 3s));
    toast.dismiss(true); // nothing up: nothing happens
    toast.anchor = nullptr;
}

TEST(MenuBarToast, FollowsAnIconTheTrayPlacesLate)
{
    // The tray places a new icon a moment after it is shown: at first there is no frame.
    MenuBarToast& toast = MenuBarToast::shared();
    std::optional<QRect> icon;
    toast.anchor = [&] { return icon; };
    ASSERT_TRUE(toast.show("Late", "icon", std::nullopt, std::nullopt, 30));
    QPointer<QWidget> notice = toast.window();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE(notice->y(), area.top() + 4) << "the fallback spot at the top right";

    icon = QRect(area.left() + 300, area.top() + 40, 22, 22);
    ASSERT_TRUE(test::pumpUntil([&] { return notice->y() == icon->bottom() + 1 + 4; }, 2s))
        << "the notice stands under the icon once it is placed (at " << notice->y() << ")";
    EXPECT_TRUE(notice->x() <= icon->center().x() && icon->center().x() <= notice->x() + notice->width());
    toast.dismiss(false);
    toast.anchor = nullptr;
}

} // namespace
} // namespace kovra
