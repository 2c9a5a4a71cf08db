// The update cards: which one the overlay shows (the relaunch card wins, an announcement lasts 45 s
// past its moment), their texts and buttons, two session windows sharing one countdown, and grabs of
// each state (beside the test program, in "update-card-grabs").
#include "app/shell/theme_store.h"
#include "app/update/update_relaunch.h"
#include "app/viewer/picture/update_cards.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace kovra::viewer {
namespace {

using Kind = UpdateCardChoice::Kind;

TEST(UpdateCardChoice, relaunchWinsAndAnAnnouncementLasts45SecondsPastItsMoment)
{
    const UpdateRelaunchCardState own { "2.0", 12, true, std::string("Studio") };
    const HostUpdateAnnouncement announced { "3.1", 1000 };
    EXPECT_EQ(UpdateCardChoice::choose(own, announced, "Studio", 980),
        (UpdateCardChoice { Kind::relaunch, true, 0 }));
    EXPECT_EQ(UpdateCardChoice::choose(own, std::nullopt, "Attic", 980).urgent, false);
    struct Row {
        double now;
        UpdateCardChoice expected;
    };
    for (const Row& r :
        { Row { 980, { Kind::hostUpdating, false, 20 } }, Row { 998.5, { Kind::hostUpdating, false, 2 } },
            Row { 999.2, { Kind::hostUpdating, false, 1 } }, Row { 1000, { Kind::hostUpdating, false, 0 } },
            Row { 1044.9, { Kind::hostUpdating, false, 0 } }, Row { 1045, { Kind::none, false, 0 } } })
        EXPECT_EQ(UpdateCardChoice::choose(std::nullopt, announced, "Studio", r.now), r.expected) << r.now;
    EXPECT_EQ(UpdateCardChoice::choose(std::nullopt, std::nullopt, "Studio", 0).kind, Kind::none);

    EXPECT_EQ(UpdateCardChoice::relaunchTitle(own), "Kovra 2.0 is ready");
    EXPECT_EQ(UpdateCardChoice::relaunchText(own, "Studio", true),
        "Your typing stopped reaching Studio. Kovra relaunches in 12s to install the fix, and this session "
        "reopens on its own (one tap if you step away).");
    EXPECT_EQ(UpdateCardChoice::relaunchText(own, "Studio", false),
        "Kovra relaunches in 12s to install it, and this session reopens on its own (one tap if you step "
        "away).");
    EXPECT_EQ(UpdateCardChoice::hostUpdatingTitle("Studio"), "Studio is updating Kovra");
    EXPECT_EQ(UpdateCardChoice::hostUpdatingText("3.1", 20),
        "Installing 3.1 in 20s. The picture pauses, then comes back on its own.");
    EXPECT_EQ(UpdateCardChoice::hostUpdatingText("", 5),
        "Installing an update in 5s. The picture pauses, then comes back on its own.");
    EXPECT_EQ(
        UpdateCardChoice::hostUpdatingText("3.1", 0), "Installing now. The picture comes back on its own.");
}

// A countdown over a small world: a staged 2.0 and a session open here.
struct Countdown {
    double now = 100;
    bool staged = true;
    int installs = 0;
    std::vector<std::string> lines;
    UpdateRelaunch relaunch { facts() };

    UpdateRelaunch::Facts facts()
    {
        UpdateRelaunch::Facts f;
        f.uptime = [this] { return now; };
        f.pendingUpdate = [this]() -> std::optional<std::pair<std::string, std::optional<std::int64_t>>> {
            if (!staged)
                return std::nullopt;
            return std::pair<std::string, std::optional<std::int64_t>> { "2.0", 15 };
        };
        f.runningVersion = [] { return std::string("1.9"); };
        f.lockOn = [] { return false; };
        f.sessionOpen = [] { return true; };
        f.hostViewers = [] { return 0; };
        f.idle = [] { return 1000.0; };
        f.restartAnytime = [] { return true; };
        f.testerFastUpdates = [] { return true; };
        f.announce = [](const std::string&, int) {};
        f.saveReopen = [](const std::string&) {};
        f.removeReopen = [] {};
        f.installPendingNow = [this] { ++installs; };
        f.later = [](std::chrono::milliseconds, std::function<void()>) {};
        f.log = [this](const std::string& line) { lines.push_back(line); };
        return f;
    }
};

class UpdateCards : public ::testing::Test {
protected:
    UpdateCards()
        : theme(platform::Defaults::standard())
    {
    }
    std::unique_ptr<UpdateCardsOverlay> overlay(const std::string& name)
    {
        auto made = std::make_unique<UpdateCardsOverlay>(
            [this] { return announced; }, countdown.relaunch, name, theme, [this] { return wall; });
        made->resize(720, 120);
        made->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(made.get()));
        return made;
    }
    void grab(QWidget& w, const QString& file)
    {
        const QString dir = QCoreApplication::applicationDirPath() + "/update-card-grabs";
        QDir().mkpath(dir);
        w.resize(720, w.sizeHint().height());
        // A card that just appeared slides in: grabbed where it comes to rest.
        EXPECT_TRUE(test::pumpUntil(
            [&] {
                for (auto* card : w.findChildren<UpdateCardBase*>())
                    if (card->isVisible() && card->y() != 0)
                        return false;
                return true;
            },
            std::chrono::seconds(2)));
        const QImage image = w.grab().toImage();
        EXPECT_FALSE(image.isNull());
        EXPECT_TRUE(image.save(dir + "/" + file + ".png")) << file.toStdString();
    }
    static std::string text(QLabel* l) { return l->text().toStdString(); }

    test::TempHome home;
    ThemeStore theme;
    Countdown countdown;
    std::optional<HostUpdateAnnouncement> announced;
    double wall = 1'800'000'000;
};

TEST_F(UpdateCards, theRelaunchCardCountsItsButtonsActAndTwoWindowsShareIt)
{
    auto first = overlay("Studio");
    auto second = overlay("Attic");
    EXPECT_EQ(first->choice().kind, Kind::none);
    countdown.relaunch.tick(); // the overlay redraws on the card's change, not only on its second
    ASSERT_EQ(first->choice().kind, Kind::relaunch);
    auto* card = first->relaunchCard();
    EXPECT_TRUE(card->isVisible());
    EXPECT_FALSE(first->hostUpdatingCard()->isVisible());
    EXPECT_EQ(text(card->title()), "Kovra 2.0 is ready");
    EXPECT_EQ(card->fullText().toStdString(),
        "Kovra relaunches in 15s to install it, and this session reopens on its own (one tap if you step "
        "away).");
    EXPECT_TRUE(card->snoozeButton()->isVisible());
    grab(*first, "relaunch-card");
    // The whole text, nothing cut off, and the whole card inside the overlay.
    EXPECT_EQ(card->text()->text(), card->fullText());
    EXPECT_LE(card->width(), 680);
    EXPECT_LE(card->height(), first->height());

    // Input went deaf for the first window's device: urgent there, plain in the second, no snooze.
    countdown.relaunch.inputWentDeaf("Studio");
    countdown.relaunch.tick();
    EXPECT_EQ(card->fullText().toStdString(),
        "Your typing stopped reaching Studio. Kovra relaunches in 10s to install the fix, and this session "
        "reopens on its own (one tap if you step away).");
    EXPECT_FALSE(card->snoozeButton()->isVisible());
    EXPECT_TRUE(second->relaunchCard()->isVisible());
    EXPECT_EQ(second->relaunchCard()->fullText().toStdString(),
        "Kovra relaunches in 10s to install it, and this session reopens on its own (one tap if you step "
        "away).");
    EXPECT_FALSE(second->relaunchCard()->snoozeButton()->isVisible());
    grab(*first, "relaunch-card-urgent");
    EXPECT_EQ(card->text()->text(), card->fullText()) << "the urgent text is not cut off either";
    EXPECT_LE(card->height(), first->height());

    // Relaunch Now with nobody watching this host installs at once, and the card goes.
    QTest::mouseClick(second->relaunchCard()->relaunchButton(), Qt::LeftButton);
    EXPECT_EQ(countdown.installs, 1);
    EXPECT_FALSE(first->relaunchCard()->isVisible());
}

TEST_F(UpdateCards, snoozeHidesTheCard)
{
    auto shown = overlay("Studio");
    countdown.relaunch.tick();
    ASSERT_TRUE(shown->relaunchCard()->isVisible());
    QTest::mouseClick(shown->relaunchCard()->snoozeButton(), Qt::LeftButton);
    EXPECT_EQ(shown->choice().kind, Kind::none);
    EXPECT_NE(std::find(countdown.lines.begin(), countdown.lines.end(),
                  "update: v2.0 (15) relaunch snoozed 10 min (1 of 2)"),
        countdown.lines.end());
}

TEST_F(UpdateCards, theHostUpdatingCardFollowsTheAnnouncementAndYieldsToTheOwnCountdown)
{
    auto shown = overlay("Studio Mac mini in the back room of the office");
    announced = HostUpdateAnnouncement { "3.1", wall + 20 };
    shown->refresh();
    ASSERT_EQ(shown->choice().kind, Kind::hostUpdating);
    auto* card = shown->hostUpdatingCard();
    EXPECT_TRUE(card->isVisible());
    EXPECT_EQ(text(card->text()), "Installing 3.1 in 20s. The picture pauses, then comes back on its own.");
    EXPECT_EQ(card->title()->toolTip().toStdString(),
        "Studio Mac mini in the back room of the office is updating Kovra");
    grab(*shown, "host-updating-card");

    announced->version.clear();
    wall += 19.5;
    shown->refresh();
    EXPECT_EQ(
        text(card->text()), "Installing an update in 1s. The picture pauses, then comes back on its own.");
    wall += 1;
    shown->refresh();
    EXPECT_EQ(text(card->text()), "Installing now. The picture comes back on its own.");
    grab(*shown, "host-updating-card-installing");

    // This computer's own countdown takes the place while it runs.
    countdown.relaunch.tick();
    EXPECT_EQ(shown->choice().kind, Kind::relaunch);
    countdown.staged = false;
    countdown.relaunch.tick();
    EXPECT_EQ(shown->choice().kind, Kind::hostUpdating);

    wall = announced->at + 45;
    shown->refresh();
    EXPECT_EQ(shown->choice().kind, Kind::none);
    EXPECT_FALSE(card->isVisible());
}

// The session surface sizes the overlay when its window changes, before any card shows; the
// relaunch card that comes later still shows whole, in a wide window and a narrow one: the overlay
// grows with it.
TEST_F(UpdateCards, aCardThatComesAfterTheOverlayWasPlacedIsNotCutOff)
{
    for (const int width : { 680, 420 }) {
        SCOPED_TRACE(width);
        Countdown own;
        QWidget surface; // the session surface it lives on
        surface.resize(width + 40, 400);
        auto* shown = new UpdateCardsOverlay([] { return std::optional<HostUpdateAnnouncement>(); },
            own.relaunch, "Studio", theme, [this] { return wall; }, &surface);
        // Placed as the surface places it, when nothing shows yet.
        shown->setGeometry(20, 0, width, shown->sizeHint().height());
        surface.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&surface));
        own.relaunch.tick();
        ASSERT_EQ(shown->choice().kind, Kind::relaunch);
        auto* card = shown->relaunchCard();
        // Where the card comes to rest after sliding in.
        EXPECT_TRUE(test::pumpUntil([&] { return card->y() == 0; }, std::chrono::seconds(2)));
        EXPECT_TRUE(shown->rect().contains(card->geometry()))
            << "overlay " << shown->height() << " px, card " << card->y() << "+" << card->height();
        // Nothing of it is cut inside the card either: the title on its line, the text's lines,
        // both buttons whole (below the text where one row cannot hold them).
        EXPECT_GE(card->title()->width(), card->title()->sizeHint().width());
        EXPECT_GE(card->text()->height(), card->text()->heightForWidth(card->text()->width()));
        for (QPushButton* button : { card->snoozeButton(), card->relaunchButton() }) {
            EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
            EXPECT_TRUE(card->rect().contains(button->geometry())) << button->text().toStdString();
        }
        const QString dir = QCoreApplication::applicationDirPath() + "/update-card-grabs";
        QDir().mkpath(dir);
        EXPECT_TRUE(
            surface.grab().toImage().save(dir + "/relaunch-card-placed-" + QString::number(width) + ".png"));
    }
}

} // namespace
} // namespace kovra::viewer
