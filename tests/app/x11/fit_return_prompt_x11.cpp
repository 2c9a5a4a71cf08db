// The fit-return card on Xvfb with a window manager: both forms drawn (grabs written next to the
// test's temporary files), placed top right of the primary screen, never taking the focus from
// the window the person works in; the buttons act then close; the notice closes by itself.
#include "app/host/cards/fit_return_prompt.h"
#include "app/shell/brand.h"
#include "support/window_manager.h"
#include "x11/tray_support.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

namespace kovra {
namespace {

QPushButton* buttonNamed(QWidget* card, const QString& text)
{
    for (QPushButton* b : card->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

QString bodyOf(QWidget* card)
{
    for (QLabel* l : card->findChildren<QLabel*>())
        if (l->wordWrap())
            return l->text();
    return {};
}

TEST(FitReturnPromptOnX, FormsPlacementFocusAndButtons)
{
    if (!test::onXvfbDisplay())
        GTEST_SKIP() << "no Xvfb display";
    const QString openbox = QStandardPaths::findExecutable("openbox");
    if (openbox.isEmpty())
        GTEST_SKIP() << "needs openbox";
    QProcess wm;
    wm.start(openbox, {});
    ASSERT_TRUE(wm.waitForStarted(5000));
    kovra::test::waitForWindowManager(qgetenv("DISPLAY").toStdString());

    QWidget work;
    work.setWindowTitle("work");
    work.resize(400, 300);
    work.show();
    work.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &work; }, 5000));

    int putBack = 0, kept = 0;
    FitReturnPrompt::show(
        "computer", [&] { ++putBack; }, [&] { ++kept; });
    ASSERT_TRUE(QTest::qWaitFor(
        [] { return FitReturnPrompt::panel() && FitReturnPrompt::panel()->isVisible(); }, 5000));
    QWidget* prompt = FitReturnPrompt::panel();
    QTest::qWait(300);
    EXPECT_EQ(QApplication::activeWindow(), &work) << "the card took the focus";
    EXPECT_EQ(prompt->width(), 300);
    const QRect usable = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(prompt->geometry().right(), usable.right() - 20);
    EXPECT_EQ(prompt->y(), usable.top() + 12);
    EXPECT_EQ(bodyOf(prompt), "This screen is shaped for your computer. Put it back and end that session?");
    const QImage shot = prompt->grab().toImage();
    EXPECT_TRUE(shot.save(QDir::temp().filePath("kovra-fit-return-prompt.png")));
    EXPECT_EQ(shot.pixelColor(shot.width() / 2, 4).rgb(), Brand::card().rgb()) << "the card is drawn";

    // A second show leaves the card alone; a long word wraps, never widens.
    FitReturnPrompt::show("very long device word that needs more than one line", {}, {});
    QTest::qWait(100);
    EXPECT_EQ(FitReturnPrompt::panel(), prompt);

    // The notice replaces the prompt without running either of its actions, and closes itself.
    FitReturnPrompt::setNoticeLifetime(std::chrono::milliseconds(600));
    int ended = 0;
    FitReturnPrompt::showReturned("iPad", [&] { ++ended; });
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return FitReturnPrompt::panel() && FitReturnPrompt::panel() != prompt; }, 5000));
    QWidget* notice = FitReturnPrompt::panel();
    EXPECT_EQ(putBack + kept, 0);
    EXPECT_EQ(bodyOf(notice), "Your displays are back. Your iPad is still connected.");
    EXPECT_TRUE(buttonNamed(notice, "End that session"));
    EXPECT_TRUE(notice->grab().save(QDir::temp().filePath("kovra-fit-return-notice.png")));
    EXPECT_EQ(QApplication::activeWindow(), &work);
    EXPECT_TRUE(QTest::qWaitFor([] { return FitReturnPrompt::panel() == nullptr; }, 3000))
        << "the notice stayed";
    EXPECT_EQ(ended, 0);

    // A button runs its action, then the card closes.
    FitReturnPrompt::show(
        "iPad", [&] { ++putBack; }, [&] { ++kept; });
    ASSERT_TRUE(QTest::qWaitFor([] { return FitReturnPrompt::panel() != nullptr; }, 5000));
    QPushButton* keep = buttonNamed(FitReturnPrompt::panel(), "Keep it");
    ASSERT_TRUE(keep);
    keep->click();
    EXPECT_EQ(kept, 1);
    EXPECT_TRUE(QTest::qWaitFor([] { return FitReturnPrompt::panel() == nullptr; }, 3000));
    FitReturnPrompt::dismiss(); // nothing up: nothing happens
    QTest::qWait(50);
    EXPECT_EQ(putBack, 0);
    EXPECT_EQ(FitReturnPrompt::deviceWord("lan-viewer-abc"), "computer");
    EXPECT_EQ(FitReturnPrompt::deviceWord("ipad-1"), "tablet");
    wm.kill();
    wm.waitForFinished(3000);
}

} // namespace
} // namespace kovra
