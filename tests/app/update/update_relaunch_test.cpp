// The relaunch countdown: its pure rules as tables, and the countdown itself driven tick by tick on
// a manual clock over a recording world (announcements, installs, reopen saves, log lines).
#include "app/shell/theme_store.h"
#include "app/update/update_ready_card.h"
#include "app/update/update_relaunch.h"
#include "platform/defaults.h"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kovra {
namespace {

using V = UpdateRelaunchVerdict;

TEST(UpdateRelaunchVerdict, holdKeyAndVersionOrder)
{
    EXPECT_EQ(V::holdKey("1.8", 412), "1.8 (412)");
    EXPECT_EQ(V::holdKey("1.8", 0), "1.8");
    EXPECT_EQ(V::holdKey("1.8", std::nullopt), "1.8");
    struct Row {
        const char* staged;
        const char* running;
        bool counts;
    };
    for (const Row& r : { Row { "1.10", "1.9", true }, Row { "1.2", "1.2.0", true },
             Row { "1.2", "1.2.1", false }, Row { "1..2", "1.2", true }, Row { "2b", "1", false },
             Row { "1.3", "1.2b", true }, Row { "0.9", "1.0", false } })
        EXPECT_EQ(V::stagedCounts(r.staged, r.running), r.counts) << r.staged << " vs " << r.running;
}

TEST(UpdateRelaunchVerdict, decideRulesInOrder)
{
    static constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    V::Inputs base;
    base.now = 1000;
    base.staged = true;
    base.sessionOpen = true;
    base.idle = 1000;
    struct Row {
        const char* what;
        std::function<void(V::Inputs&)> change;
        V expected;
    };
    const std::vector<Row> rows {
        { "defaults: a 15 s countdown", [](V::Inputs&) {}, V::start(15) },
        { "lock on", [](V::Inputs& i) { i.lockOn = true; }, V::none() },
        { "held: a viewer here and no session",
            [](V::Inputs& i) {
                i.restartAnytime = false;
                i.sessionOpen = false;
                i.hostViewers = true;
            },
            V::none() },
        { "restart anytime: a viewer and no session counts down",
            [](V::Inputs& i) {
                i.sessionOpen = false;
                i.hostViewers = true;
            },
            V::start(15) },
        { "held: the person typed 299 s ago",
            [](V::Inputs& i) {
                i.restartAnytime = false;
                i.idle = 299;
            },
            V::none() },
        { "held: 300 s idle gives the long countdown",
            [](V::Inputs& i) {
                i.restartAnytime = false;
                i.idle = 300;
            },
            V::start(60) },
        { "held: an unreadable idle time counts as input",
            [](V::Inputs& i) {
                i.restartAnytime = false;
                i.idle = nan;
            },
            V::none() },
        { "held: a negative idle time counts as input",
            [](V::Inputs& i) {
                i.restartAnytime = false;
                i.idle = -1;
            },
            V::none() },
        { "deaf input lifts the person rule and starts 10 s",
            [](V::Inputs& i) {
                i.restartAnytime = false;
                i.idle = 3;
                i.deafRecent = true;
            },
            V::start(10) },
        { "nothing staged", [](V::Inputs& i) { i.staged = false; }, V::none() },
        { "testers' switch off", [](V::Inputs& i) { i.testerFastUpdates = false; }, V::none() },
        { "nothing live", [](V::Inputs& i) { i.sessionOpen = false; }, V::none() },
        { "snoozed", [](V::Inputs& i) { i.snoozedUntil = 1001; }, V::none() },
        { "snooze over", [](V::Inputs& i) { i.snoozedUntil = 1000; }, V::start(15) },
        { "deaf during a snooze",
            [](V::Inputs& i) {
                i.snoozedUntil = 1500;
                i.deafRecent = true;
            },
            V::start(10) },
        { "2.1 s left show as 3", [](V::Inputs& i) { i.deadline = 1002.1; }, V::counting(3, true) },
        { "deadline reached installs", [](V::Inputs& i) { i.deadline = 1000; }, V::install() },
        { "two snoozes: no third",
            [](V::Inputs& i) {
                i.deadline = 1010;
                i.snoozeCount = 2;
            },
            V::counting(10, false) },
        { "deaf: no snooze",
            [](V::Inputs& i) {
                i.deadline = 1010;
                i.deafRecent = true;
            },
            V::counting(10, false) },
    };
    for (const auto& row : rows) {
        V::Inputs in = base;
        row.change(in);
        EXPECT_EQ(V::decide(in), row.expected) << row.what;
    }
}

TEST(UpdateRelaunchVerdict, reconcileKeepsTheCountdownWithItsBuild)
{
    const V::Countdown running { "2.0 (15)", "2.0", 15, 1060.0, 900.0 };
    const UpdateCandidate same { "2.0", 15, "2.0 (15)" };
    EXPECT_EQ(V::reconcile(running, same).change, V::KeyChange::same);
    EXPECT_EQ(V::reconcile({}, std::nullopt).change, V::KeyChange::same);

    const auto carried = V::reconcile(running, UpdateCandidate { "2.0", 16, "2.0 (16)" });
    EXPECT_EQ(carried.change, V::KeyChange::carry);
    EXPECT_EQ(carried.state, (V::Countdown { "2.0 (16)", "2.0", 16, 1060.0, 900.0 }));
    EXPECT_FALSE(carried.withdraw);

    const auto other = V::reconcile(running, UpdateCandidate { "2.1", 3, "2.1 (3)" });
    EXPECT_EQ(other.change, V::KeyChange::reset);
    EXPECT_EQ(other.withdraw, "2.0");
    EXPECT_EQ(other.state, (V::Countdown { "2.1 (3)", "2.1", 3, std::nullopt, std::nullopt }));

    // An older build of the same version is another build, not a carry.
    EXPECT_EQ(V::reconcile(running, UpdateCandidate { "2.0", 14, "2.0 (14)" }).change, V::KeyChange::reset);
    // Nothing staged any more, and no countdown ran: nothing to withdraw.
    const auto gone
        = V::reconcile(V::Countdown { "2.0 (15)", "2.0", 15, std::nullopt, std::nullopt }, std::nullopt);
    EXPECT_EQ(gone.change, V::KeyChange::reset);
    EXPECT_FALSE(gone.withdraw);
    EXPECT_EQ(gone.state, V::Countdown {});
}

TEST(UpdateRelaunchVerdict, reopenBelongsToTheInstalledBuild)
{
    struct Row {
        const char* saved;
        const char* version;
        std::optional<std::int64_t> build;
        bool belongs;
    };
    for (const Row& r : { Row { "2.0 (15)", "2.0", 15, true }, Row { "2.0 (15)", "2.0", 16, true },
             Row { "2.0 (15)", "2.0", 14, false }, Row { "2.0 (15)", "2.1", 15, false },
             Row { "2.0 (15)", "2.0", std::nullopt, false }, Row { "2.0", "2.0", std::nullopt, true },
             Row { "2.0", "2.0", 9, true }, Row { "2.0 (015)", "2.0", 15, false },
             Row { "2.0 (+15)", "2.0", 15, false }, Row { "2.0 (0)", "2.0", 15, false },
             Row { "2.0 ()", "2.0", 15, false }, Row { "2.0 (x)", "2.0", 15, false } })
        EXPECT_EQ(V::reopenBelongs(r.saved, r.version, r.build), r.belongs) << r.saved << " / " << r.version;
}

// ---- the countdown on a manual clock ---------------------------------------------------------------

struct World {
    double now = 5000;
    std::optional<std::pair<std::string, std::optional<std::int64_t>>> pending { { "2.0", 15 } };
    std::string running = "1.9";
    bool lock = false, session = true, restartAnytime = true, fast = true;
    int viewers = 0;
    double idle = 1000;
    std::vector<std::pair<std::string, int>> announced;
    std::vector<std::string> saved, lines;
    int installs = 0, removed = 0;
    std::vector<std::function<void()>> later;

    UpdateRelaunch::Facts facts()
    {
        UpdateRelaunch::Facts f;
        f.uptime = [this] { return now; };
        f.pendingUpdate = [this] { return pending; };
        f.runningVersion = [this] { return running; };
        f.lockOn = [this] { return lock; };
        f.sessionOpen = [this] { return session; };
        f.hostViewers = [this] { return viewers; };
        f.idle = [this] { return idle; };
        f.restartAnytime = [this] { return restartAnytime; };
        f.testerFastUpdates = [this] { return fast; };
        f.announce = [this](const std::string& v, int s) { announced.emplace_back(v, s); };
        f.saveReopen = [this](const std::string& key) { saved.push_back(key); };
        f.removeReopen = [this] { ++removed; };
        f.installPendingNow = [this] { ++installs; };
        f.later = [this](std::chrono::milliseconds, std::function<void()> work) {
            later.push_back(std::move(work));
        };
        f.log = [this](const std::string& line) { lines.push_back(line); };
        return f;
    }
    bool logged(const std::string& text) const
    {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
};

class Countdown : public ::testing::Test {
protected:
    void run(double seconds)
    {
        for (int i = 0; i < int(seconds); ++i) {
            w.now += 1;
            r.tick();
        }
    }
    World w;
    UpdateRelaunch r { w.facts() };
};

TEST_F(Countdown, defaultsCountFifteenSecondsThenInstallWithTheReopenListFirst)
{
    r.tick();
    ASSERT_TRUE(r.card());
    EXPECT_EQ(*r.card(), (UpdateRelaunchCardState { "2.0", 15, true, std::nullopt }));
    EXPECT_TRUE(w.logged("update: v2.0 (15) is held behind live work; relaunching in 15s to install it"));
    run(14);
    EXPECT_EQ(r.card()->secondsLeft, 1);
    EXPECT_EQ(w.installs, 0);
    run(1);
    EXPECT_EQ(w.installs, 1);
    EXPECT_EQ(w.saved, std::vector<std::string> { "2.0 (15)" });
    EXPECT_FALSE(r.card());
    EXPECT_TRUE(w.logged("update: relaunching now to install v2.0 (15) (the countdown ended); open sessions "
                         "reopen after launch"));
    run(3); // installing: the ticks do nothing
    EXPECT_EQ(w.installs, 1);
}

TEST_F(Countdown, thePersonAtTheComputerHoldsItUntilIdleThenSixtySeconds)
{
    w.restartAnytime = false;
    w.idle = 12;
    run(5);
    EXPECT_FALSE(r.counting());
    w.idle = 300;
    r.tick();
    ASSERT_TRUE(r.card());
    EXPECT_EQ(r.card()->secondsLeft, 60);
}

TEST_F(Countdown, aViewerHereAloneNeverCountsDownUnlessRestartAnytime)
{
    w.session = false;
    w.viewers = 1;
    w.restartAnytime = false;
    w.idle = 1e9;
    run(10);
    EXPECT_FALSE(r.counting());
    EXPECT_TRUE(w.announced.empty());

    w.restartAnytime = true;
    r.tick();
    EXPECT_TRUE(r.counting());
    EXPECT_FALSE(r.card()); // no session here: no card, the viewers hear it
    EXPECT_EQ(w.announced.back(), (std::pair<std::string, int> { "2.0", 15 }));
    EXPECT_TRUE(
        w.logged("update: v2.0 (15) is held behind live work; relaunching in 15s to install it (a viewer "
                 "is in this host's room)"));
}

TEST_F(Countdown, theRoomHearsTheSecondsAtMostEveryFiveAndZeroWhenWithdrawn)
{
    w.viewers = 2;
    r.tick(); // 15, forced
    run(4); // 14..11: inside the five seconds
    EXPECT_EQ(w.announced.size(), 1u);
    run(1); // five seconds on: 10
    ASSERT_EQ(w.announced.size(), 2u);
    EXPECT_EQ(w.announced.back().second, 10);
    w.session = false;
    w.viewers = 0;
    r.tick();
    EXPECT_FALSE(r.counting());
    EXPECT_TRUE(w.logged("update: relaunch countdown withdrawn (nothing live)"));
    EXPECT_EQ(w.announced.back(), (std::pair<std::string, int> { "2.0", 0 }));
}

TEST_F(Countdown, theLockWithdrawsItAndTheCardGoes)
{
    w.viewers = 1;
    r.tick();
    ASSERT_TRUE(r.card());
    w.lock = true;
    r.tick();
    EXPECT_FALSE(r.card());
    EXPECT_TRUE(w.logged("update: relaunch countdown withdrawn (Kovra Lock is on)"));
    EXPECT_EQ(w.announced.back().second, 0);
}

TEST_F(Countdown, deafInputShortensToTenAndTurnsTheCardUrgent)
{
    w.viewers = 1;
    w.restartAnytime = false;
    w.idle = 400;
    r.tick(); // 60
    run(20); // 40 left
    r.inputWentDeaf("Studio");
    EXPECT_TRUE(w.logged("update: input went deaf during the countdown; relaunching in 10s"));
    r.tick();
    EXPECT_EQ(w.announced.back().second, 10); // told at once, not five seconds later
    EXPECT_EQ(*r.card(), (UpdateRelaunchCardState { "2.0", 10, false, std::string("Studio") }));
    r.snooze(); // a deaf countdown cannot be snoozed
    EXPECT_TRUE(r.counting());
    run(4); // 6 left
    const auto before = w.announced.size();
    r.inputWentDeaf("Studio");
    r.tick();
    EXPECT_EQ(r.card()->secondsLeft, 6); // 10 s or less: untouched
    EXPECT_EQ(w.announced.size(), before);
}

TEST_F(Countdown, deafInputStartsTenEvenWhileThePersonTypes)
{
    w.restartAnytime = false;
    w.idle = 2;
    r.inputWentDeaf("Studio");
    r.tick();
    EXPECT_EQ(r.card()->secondsLeft, 10);
    EXPECT_TRUE(w.logged("update: v2.0 (15) is held behind live work; relaunching in 10s to install it "
                         "(input just went deaf)"));
}

TEST_F(Countdown, twoSnoozesThenNoMore)
{
    for (int round = 1; round <= 2; ++round) {
        r.tick();
        ASSERT_TRUE(r.card());
        EXPECT_TRUE(r.card()->canSnooze);
        r.snooze();
        EXPECT_FALSE(r.card());
        EXPECT_TRUE(
            w.logged("update: v2.0 (15) relaunch snoozed 10 min (" + std::to_string(round) + " of 2)"));
        run(599);
        EXPECT_FALSE(r.counting()) << "round " << round;
        w.now += 1;
    }
    r.tick();
    ASSERT_TRUE(r.card());
    EXPECT_FALSE(r.card()->canSnooze);
    r.snooze();
    EXPECT_TRUE(r.counting());
}

TEST_F(Countdown, aNewerBuildOfTheSameVersionCarriesTheCountdown)
{
    w.viewers = 1;
    r.tick();
    run(5); // 10 left
    w.pending = { { "2.0", 16 } };
    r.tick();
    EXPECT_TRUE(w.logged(
        "update: v2.0 (15) replaced by v2.0 (16) while held; the countdown and any snooze carry over"));
    EXPECT_EQ(r.card()->secondsLeft, 10);
    run(10);
    EXPECT_EQ(w.saved, std::vector<std::string> { "2.0 (16)" });
}

TEST_F(Countdown, anotherVersionWithdrawsAndStartsAfresh)
{
    w.viewers = 1;
    r.tick();
    run(6);
    w.pending = { { "2.1", 3 } };
    w.announced.clear();
    r.tick();
    ASSERT_EQ(w.announced.size(), 2u);
    EXPECT_EQ(w.announced[0], (std::pair<std::string, int> { "2.0", 0 }));
    EXPECT_EQ(w.announced[1], (std::pair<std::string, int> { "2.1", 15 }));
    EXPECT_EQ(r.card()->version, "2.1");
}

TEST_F(Countdown, relaunchNowInstallsAtOnceOrGivesViewersFiveSeconds)
{
    r.tick();
    r.relaunchNow();
    EXPECT_EQ(w.installs, 1);
    EXPECT_TRUE(w.logged(
        "update: relaunching now to install v2.0 (15) (Relaunch Now); open sessions reopen after launch"));

    World v;
    v.viewers = 1;
    v.restartAnytime = false;
    v.idle = 400;
    UpdateRelaunch withViewers(v.facts());
    withViewers.tick();
    v.idle = 0; // the click itself
    withViewers.relaunchNow();
    EXPECT_EQ(v.announced.back(), (std::pair<std::string, int> { "2.0", 5 }));
    EXPECT_TRUE(v.logged("update: Relaunch Now pressed; telling this host's viewers first"));
    for (int i = 0; i < 5; ++i) {
        v.now += 1;
        withViewers.tick();
    }
    EXPECT_EQ(v.installs, 1); // the press is the person's word: their own input does not withdraw it
}

TEST_F(Countdown, anInstallThatDoesNotRelaunchRefusesThatBuildOnly)
{
    w.viewers = 1;
    r.tick();
    run(15);
    ASSERT_EQ(w.installs, 1);
    ASSERT_EQ(w.later.size(), 1u);
    w.later.front()();
    EXPECT_EQ(w.removed, 1);
    EXPECT_EQ(w.announced.back(), (std::pair<std::string, int> { "2.0", 0 }));
    EXPECT_TRUE(
        w.logged("update: v2.0 (15) did not install within 30s of the relaunch; no more countdowns for "
                 "that build this launch (a later build still counts down; the idle path and the next "
                 "launch still apply it)"));
    run(20);
    EXPECT_FALSE(r.counting());
    w.pending = { { "2.0", 17 } };
    r.tick();
    EXPECT_TRUE(r.counting());
}

TEST_F(Countdown, anOlderOrNoStagedBuildNeverCounts)
{
    w.pending = { { "1.8", 99 } };
    run(3);
    EXPECT_FALSE(r.counting());
    w.pending.reset();
    run(3);
    EXPECT_FALSE(r.counting());
    w.pending = { { "2.0", 15 } };
    w.fast = false;
    run(3);
    EXPECT_FALSE(r.counting());
}

// The update-ready card over the countdown: the person's Later holds the relaunch off.
class LaterBox : public Countdown {
protected:
    // Opens the card for the staged build and presses the button that reads `text`; false when the
    // card has no such button.
    bool answer(const QString& text, std::optional<std::int64_t> build = 15)
    {
        QPointer<UpdateReadyCard> box = new UpdateReadyCard({ "2.0", build, true }, r, ThemeStore::shared(),
            [this](bool install) { answers.push_back(install); });
        shown = box->title();
        QPushButton* pressed = nullptr;
        for (auto* button : box->findChildren<QPushButton*>())
            if (button->text() == text)
                pressed = button;
        if (pressed)
            pressed->click();
        delete box.data();
        return pressed != nullptr;
    }
    std::vector<bool> answers;
    QString shown;
};

TEST_F(LaterBox, laterWithdrawsARunningCountdownAndNothingRelaunchesForTenMinutes)
{
    struct Row {
        const char* what;
        int viewers;
        bool session;
    };
    for (const Row& row : { Row { "a viewer here, no session of this computer", 1, false },
             Row { "a session of this computer open", 0, true } }) {
        World world;
        world.viewers = row.viewers;
        world.session = row.session;
        UpdateRelaunch countdown(world.facts());
        countdown.tick();
        ASSERT_TRUE(countdown.counting()) << row.what;
        QPointer<UpdateReadyCard> box
            = new UpdateReadyCard({ "2.0", 15, true }, countdown, ThemeStore::shared(), [](bool) {});
        QPushButton* later = nullptr;
        for (auto* button : box->findChildren<QPushButton*>())
            if (button->text() == QStringLiteral("Later"))
                later = button;
        ASSERT_TRUE(later) << row.what;
        later->click();
        delete box.data();
        EXPECT_FALSE(countdown.counting()) << row.what;
        EXPECT_FALSE(countdown.card()) << row.what;
        EXPECT_TRUE(
            world.logged("update: v2.0 (15) relaunch snoozed 10 min (1 of 2): Later on the update card"))
            << row.what;
        if (row.viewers) {
            EXPECT_EQ(world.announced.back(), (std::pair<std::string, int> { "2.0", 0 })) << row.what;
        }
        for (int i = 0; i < 599; ++i) {
            world.now += 1;
            countdown.tick();
        }
        EXPECT_EQ(world.installs, 0) << row.what;
        EXPECT_FALSE(countdown.counting()) << row.what;
        world.now += 1;
        countdown.tick();
        EXPECT_TRUE(countdown.counting()) << row.what << ": ten minutes on, a fresh countdown";
        ASSERT_TRUE(!row.session || countdown.card()) << row.what;
        if (row.session) {
            EXPECT_TRUE(countdown.card()->canSnooze) << row.what << ": one snooze is left";
        }
    }
}

TEST_F(LaterBox, laterBeforeTheBuildIsStagedStillHoldsItsCountdown)
{
    // A person's check asks before it stages the build: no candidate yet when Later is pressed.
    w.pending.reset();
    r.tick();
    ASSERT_TRUE(answer(QStringLiteral("Later")));
    EXPECT_EQ(answers, std::vector<bool> { false });
    w.pending = { { "2.0", 15 } };
    run(599);
    EXPECT_FALSE(r.counting());
    EXPECT_EQ(w.installs, 0);
    run(1);
    EXPECT_TRUE(r.counting());
    // Another build was never put off.
    World other;
    other.pending.reset();
    UpdateRelaunch second(other.facts());
    QPointer<UpdateReadyCard> box
        = new UpdateReadyCard({ "2.0", 15, true }, second, ThemeStore::shared(), [](bool) {});
    for (auto* button : box->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Later"))
            button->click();
    delete box.data();
    other.pending = { { "2.0", 16 } };
    other.now += 1;
    second.tick();
    EXPECT_TRUE(second.counting());
}

TEST_F(LaterBox, aCountdownThatCannotWaitOffersCloseAndKeepsCounting)
{
    struct Row {
        const char* what;
        std::function<void(World&, UpdateRelaunch&)> make;
    };
    const std::vector<Row> rows {
        { "input went deaf",
            [](World&, UpdateRelaunch& c) {
                c.inputWentDeaf("Studio");
                c.tick();
            } },
        { "both snoozes used",
            [](World& world, UpdateRelaunch& c) {
                for (int round = 0; round < 2; ++round) {
                    c.tick();
                    c.snooze();
                    world.now += 600;
                }
                c.tick();
            } },
    };
    for (const Row& row : rows) {
        World world;
        UpdateRelaunch countdown(world.facts());
        row.make(world, countdown);
        ASSERT_TRUE(countdown.counting()) << row.what;
        EXPECT_FALSE(countdown.canWait("2.0", 15)) << row.what;
        QPointer<UpdateReadyCard> box
            = new UpdateReadyCard({ "2.0", 15, true }, countdown, ThemeStore::shared(), [](bool) {});
        EXPECT_TRUE(box->text().endsWith(QStringLiteral(" Its relaunch cannot be put off again.")))
            << row.what;
        QStringList buttons;
        for (auto* button : box->findChildren<QPushButton*>())
            buttons << button->text();
        buttons.sort();
        EXPECT_EQ(buttons, QStringList({ "Close", "Install Now" })) << row.what;
        box->close();
        delete box.data();
        EXPECT_TRUE(countdown.counting()) << row.what;
        EXPECT_FALSE(countdown.later("2.0", 15)) << row.what;
    }
}

TEST_F(LaterBox, aBoxTheQuitClosesHoldsNothingAndSaysSo)
{
    // A quit (a signal's among them) closes every window, the box with it: nobody pressed Later.
    r.tick();
    ASSERT_TRUE(r.counting());
    QPointer<UpdateReadyCard> box = new UpdateReadyCard(
        { "2.0", 15, true }, r, ThemeStore::shared(), [this](bool install) { answers.push_back(install); });
    box->show();
    QApplication::closeAllWindows();
    delete box.data();
    EXPECT_EQ(answers, std::vector<bool> { false });
    EXPECT_TRUE(r.counting());
    EXPECT_FALSE(w.logged("update: v2.0 (15) relaunch snoozed 10 min (1 of 2): Later on the update card"));
    EXPECT_TRUE(w.logged(
        "update: the question to install v2.0 (15) closed unanswered; its relaunch is not held off"));
    EXPECT_TRUE(r.canWait("2.0", 15)); // both snoozes are still there
    run(15);
    EXPECT_EQ(w.installs, 1); // the countdown ran out as it would have
}

TEST_F(LaterBox, installAnswersYesAndLeavesTheCountdownAlone)
{
    r.tick();
    ASSERT_TRUE(answer(QStringLiteral("Install Now")));
    EXPECT_EQ(answers, std::vector<bool> { true });
    EXPECT_TRUE(r.counting());
    EXPECT_EQ(shown, QStringLiteral("Kovra 2.0 is ready"));
}

TEST_F(Countdown, theSwitchesReadAsOnUnlessStoredFalse)
{
    auto settings = platform::Defaults::standard();
    settings.remove("kmm.restartAnytime");
    EXPECT_TRUE(UpdateRelaunch::restartAnytime());
    settings.setBool("kmm.restartAnytime", false);
    EXPECT_FALSE(UpdateRelaunch::restartAnytime());
    settings.setString("kmm.restartAnytime", "maybe");
    EXPECT_TRUE(UpdateRelaunch::restartAnytime());
    settings.remove("kmm.restartAnytime");
    settings.setBool("kmm.fastUpdatesForTesters", false);
    EXPECT_FALSE(UpdateRelaunch::testerFastUpdates());
    settings.remove("kmm.fastUpdatesForTesters");
}

} // namespace
} // namespace kovra
