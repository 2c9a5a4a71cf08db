// The update-ready card: its texts, one card at a time (a second question for the same build joins
// the open card, another replaces it, the relaunch card keeps it away), its size taken from its
// text, and a grab of it (beside the test program, in "update-card-grabs").
#include "app/shell/theme_store.h"
#include "app/update/update_ready_card.h"
#include "app/update/update_relaunch.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(UpdateQuestion, saysWhatIsReadyAndWhatTheFirstButtonDoes)
{
    const UpdateQuestion staged { "9.1.0", 2, true };
    const UpdateQuestion announced { "9.1.0", std::nullopt, false };
    EXPECT_EQ(staged.title(), "Kovra 9.1.0 is ready");
    EXPECT_EQ(staged.yesWord(), "Install Now");
    EXPECT_EQ(
        staged.text(true), "Kovra relaunches to install it, and the sessions open now reopen on their own.");
    EXPECT_EQ(staged.text(false),
        "Kovra relaunches to install it, and the sessions open now reopen on their own. Its relaunch cannot "
        "be put off again.");
    EXPECT_EQ(announced.title(), "Kovra 9.1.0 is available");
    EXPECT_EQ(announced.yesWord(), "Check for Updates");
    EXPECT_EQ(announced.text(true), announced.text(false));
}

class ReadyCard : public ::testing::Test {
protected:
    ReadyCard()
        : theme(platform::Defaults::standard())
    {
    }
    void TearDown() override
    {
        if (auto* open = UpdateReadyCard::current())
            delete open;
    }

    UpdateRelaunch::Facts facts()
    {
        UpdateRelaunch::Facts f;
        f.uptime = [this] { return now; };
        f.pendingUpdate = [] {
            return std::optional(std::pair<std::string, std::optional<std::int64_t>> { "9.1.0", 2 });
        };
        f.runningVersion = [] { return std::string("9.0.0"); };
        f.lockOn = [] { return false; };
        f.sessionOpen = [this] { return sessionOpen; };
        f.hostViewers = [] { return 0; };
        f.idle = [] { return 1000.0; };
        f.restartAnytime = [] { return true; };
        f.testerFastUpdates = [] { return true; };
        f.announce = [](const std::string&, int) {};
        f.saveReopen = [](const std::string&) {};
        f.removeReopen = [] {};
        f.installPendingNow = [] {};
        f.later = [](std::chrono::milliseconds, std::function<void()>) {};
        f.log = [this](const std::string& line) { lines.push_back(line); };
        return f;
    }
    bool logged(const std::string& line) const
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    test::TempHome home;
    ThemeStore theme;
    double now = 100;
    bool sessionOpen = false;
    std::vector<std::string> lines;
    UpdateRelaunch countdown { facts() };
};

TEST_F(ReadyCard, oneCardAtATime)
{
    std::vector<std::string> answers;
    const auto note = [&](const char* who) {
        return [&answers, who](bool yes) { answers.push_back(std::string(who) + (yes ? " yes" : " no")); };
    };
    const UpdateQuestion staged { "9.1.0", 2, true };
    QPointer<UpdateReadyCard> first = UpdateReadyCard::ask(staged, countdown, theme, note("watch"));
    ASSERT_TRUE(first);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(first.data()));
    // The person's own check asks about the same build: the open card answers both.
    EXPECT_EQ(UpdateReadyCard::ask(staged, countdown, theme, note("check")), first.data());
    QTest::mouseClick(first->yesButton(), Qt::LeftButton);
    EXPECT_EQ(answers, (std::vector<std::string> { "watch yes", "check yes" }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first) << "an answered card goes";

    // Another build replaces the open card, which closes unanswered and holds nothing off.
    answers.clear();
    QPointer<UpdateReadyCard> older = UpdateReadyCard::ask(staged, countdown, theme, note("9.1.0"));
    QPointer<UpdateReadyCard> newer
        = UpdateReadyCard::ask({ "9.2.0", 3, true }, countdown, theme, note("9.2.0"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(older);
    ASSERT_TRUE(newer);
    EXPECT_EQ(UpdateReadyCard::current(), newer.data());
    EXPECT_EQ(answers, (std::vector<std::string> { "9.1.0 no" }));
    EXPECT_TRUE(
        logged("update: the question to install v9.1.0 (2) closed unanswered; its relaunch is not held off"));

    // The relaunch card shows in the session windows: the open card goes, and no new one opens.
    answers.clear();
    sessionOpen = true;
    countdown.tick();
    ASSERT_TRUE(countdown.card());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(newer);
    EXPECT_EQ(answers, (std::vector<std::string> { "9.2.0 no" }));
    EXPECT_EQ(UpdateReadyCard::ask(staged, countdown, theme, note("while counting")), nullptr);
    EXPECT_EQ(answers, (std::vector<std::string> { "9.2.0 no", "while counting no" }));
    EXPECT_EQ(UpdateReadyCard::current(), nullptr);
}

TEST_F(ReadyCard, laterHoldsTheBuildAndEscapeIsLater)
{
    std::optional<bool> answer;
    QPointer<UpdateReadyCard> card
        = UpdateReadyCard::ask({ "9.1.0", 2, true }, countdown, theme, [&](bool yes) { answer = yes; });
    ASSERT_TRUE(card);
    EXPECT_EQ(card->laterButton()->text(), QStringLiteral("Later"));
    QTest::keyClick(card.data(), Qt::Key_Escape);
    EXPECT_EQ(answer, false);
    EXPECT_TRUE(logged("update: v9.1.0 (2) relaunch snoozed 10 min (1 of 2): Later on the update card"));
    // A session opens within the ten minutes: nothing counts down for that build.
    sessionOpen = true;
    countdown.tick();
    EXPECT_FALSE(countdown.counting());
}

// The card takes the size its text needs: nothing of the title or the text is cut, whatever the
// version's length, and the buttons sit inside the window.
TEST_F(ReadyCard, itsSizeComesFromItsText)
{
    const QString dir = QCoreApplication::applicationDirPath() + "/update-card-grabs";
    QDir().mkpath(dir);
    for (const UpdateQuestion& question : { UpdateQuestion { "9.1.0", 2, true },
             UpdateQuestion { "10.24.3-beta.12+nightly.20261231", 4711, true },
             UpdateQuestion { "9.1.0", std::nullopt, false } }) {
        SCOPED_TRACE(question.version);
        QPointer<UpdateReadyCard> card = UpdateReadyCard::ask(question, countdown, theme, {});
        ASSERT_TRUE(card);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(card.data()));
        QLabel* title = nullptr;
        QLabel* text = nullptr;
        for (auto* label : card->findChildren<QLabel*>()) {
            if (label->text() == card->title())
                title = label;
            if (label->text() == card->text())
                text = label;
        }
        ASSERT_TRUE(title && text);
        EXPECT_GE(title->width(), title->sizeHint().width());
        EXPECT_GE(text->height(), text->heightForWidth(text->width()));
        for (QPushButton* button : { card->yesButton(), card->laterButton() }) {
            EXPECT_TRUE(card->rect().contains(QRect(button->mapTo(card.data(), QPoint()), button->size())));
            EXPECT_GE(button->width(), button->sizeHint().width());
        }
        EXPECT_TRUE(card->grab().toImage().save(dir
            + (question.staged ? "/update-ready-card-" : "/update-available-card-")
            + QString::number(question.version.size()) + ".png"));
        delete card.data();
    }
}

} // namespace
} // namespace kovra
