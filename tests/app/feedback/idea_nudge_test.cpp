// The idea nudge's counters and the card that reads them.
#include "app/feedback/feedback_view.h"
#include "app/feedback/idea_nudge.h"
#include "app/feedback/idea_nudge_card.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using namespace kovra;
using namespace kovra::feedback;

constexpr double kDay = 86400;
constexpr double kT0 = 1798000000;

class IdeaNudgeTest : public ::testing::Test {
protected:
    IdeaNudge counters() const
    {
        return IdeaNudge(platform::Defaults(dir.path().toStdString() + "/d.ini"), "kovra-desktop");
    }
    /// Counts `n` sessions a day apart, the first at `from`.
    void sessions(int n, double from) const
    {
        for (int i = 0; i < n; ++i)
            counters().noteSession(from + i * kDay);
    }
    QTemporaryDir dir;
};

TEST_F(IdeaNudgeTest, SessionsAreCountedSixHoursApart)
{
    EXPECT_EQ(counters().key("sessions"), "ostrel.fbnudge.kovra-desktop.sessions");
    EXPECT_EQ(IdeaNudge(platform::Defaults(dir.path().toStdString() + "/e.ini"), "").key("off"),
        "ostrel.fbnudge..off");
    EXPECT_EQ(counters().noteSession(kT0), 1);
    EXPECT_EQ(counters().noteSession(kT0 + 5 * 3600), 1);
    EXPECT_EQ(counters().noteSession(kT0 + 12 * 3600 + 1), 2);
    EXPECT_FALSE(counters().eligible(kT0 + 30 * kDay)); // two sessions only
}

TEST_F(IdeaNudgeTest, TheRulesInOrder)
{
    struct Case {
        const char* name;
        std::function<void(const IdeaNudge&)> arrange;
        double at;
        bool eligible;
    };
    // Every case starts from 3 sessions counted on days 0, 1 and 2.
    const std::vector<Case> cases = {
        { "new enough: under 3 days", {}, kT0 + 3 * kDay - 1, false },
        { "3 sessions, 3 days", {}, kT0 + 3 * kDay, true },
        { "accepted 89 days ago",
            [](const IdeaNudge& n) { n.recordSubmission(kT0 + 10 * kDay - 89 * kDay + 3 * kDay); },
            kT0 + 13 * kDay, false },
        { "accepted 90 days ago", [](const IdeaNudge& n) { n.recordSubmission(kT0 - 90 * kDay + 13 * kDay); },
            kT0 + 13 * kDay, true },
        { "closed 13 days ago", [](const IdeaNudge& n) { n.recordDismissal(kT0); }, kT0 + 13 * kDay, false },
        { "closed 14 days ago", [](const IdeaNudge& n) { n.recordDismissal(kT0); }, kT0 + 14 * kDay, true },
        { "one show 14 days ago, 3 sessions", [](const IdeaNudge& n) { n.recordShown(kT0); }, kT0 + 14 * kDay,
            false },
        { "one show 14 days ago, 8 sessions",
            [](const IdeaNudge& n) {
                n.recordShown(kT0);
                for (int i = 3; i < 8; ++i)
                    n.noteSession(kT0 + i * kDay);
            },
            kT0 + 14 * kDay, true },
        { "two shows, the last 13 days ago",
            [](const IdeaNudge& n) {
                n.recordShown(kT0);
                n.recordShown(kT0 + 20 * kDay);
            },
            kT0 + 33 * kDay, false },
        { "two shows, the last 14 days ago",
            [](const IdeaNudge& n) {
                n.recordShown(kT0);
                n.recordShown(kT0 + 20 * kDay);
            },
            kT0 + 34 * kDay, true },
        { "three shows within a year",
            [](const IdeaNudge& n) {
                for (const double day : { 0.0, 20.0, 34.0 })
                    n.recordShown(kT0 + day * kDay);
            },
            kT0 + 364 * kDay, false },
        { "the first show a year ago",
            [](const IdeaNudge& n) {
                for (const double day : { 0.0, 20.0, 34.0 })
                    n.recordShown(kT0 + day * kDay);
            },
            kT0 + 365 * kDay, true },
        { "off",
            [](const IdeaNudge& n) {
                for (int i = 0; i < 3; ++i)
                    n.recordDismissal(kT0 - 100 * kDay);
                n.recordSubmission(kT0 - 100 * kDay); // resets the count, not off
            },
            kT0 + 300 * kDay, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path().toStdString() + "/d.ini");
        sessions(3, kT0);
        if (c.arrange)
            c.arrange(counters());
        EXPECT_EQ(counters().eligible(c.at), c.eligible);
    }
    counters().setShownAt({ 1, 2, 3, 4, 5, 6, 7, 8 });
    EXPECT_EQ(counters().shownAt(), (std::vector<double> { 3, 4, 5, 6, 7, 8 }));
    platform::Defaults(dir.path().toStdString() + "/d.ini").setString(counters().key("sessions"), "many");
    EXPECT_EQ(counters().noteSession(kT0 + 400 * kDay), 1); // a wrong type reads as 0
}

TEST_F(IdeaNudgeTest, TheCardShowsWhenAllowedAndRemembersNotNow)
{
    double now = kT0;
    IdeaNudgeCard::Options options;
    options.counters = [this] { return counters(); };
    options.now = [&now] { return now; };
    options.firstWait = std::chrono::milliseconds(1);
    // The card must still be up when the case looks and clicks "Not now" after seeing it: a
    // loaded machine can leave this thread unscheduled for hundreds of milliseconds between the
    // card's show and the next look (50 ms was missed so), so it stays two seconds.
    options.shownFor = std::chrono::milliseconds(2000);
    QWidget host;
    host.resize(600, 400);
    auto* card = new IdeaNudgeCard(&host, options);
    // A new installation: the session is counted, nothing shows.
    host.show();
    kovra::test::pumpUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_FALSE(card->isVisible());
    EXPECT_EQ(counters().noteSession(now), 1);
    for (int day = 1; day <= 3; ++day)
        counters().noteSession(kT0 + day * kDay);
    now = kT0 + 4 * kDay;
    host.hide();
    host.show();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return card->isVisible(); }));
    EXPECT_EQ(card->geometry().bottom(), host.height() - 18 - 1);
    // It goes by itself: no closing is counted.
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return !card->isVisible(); }, options.shownFor + std::chrono::seconds(5)));
    EXPECT_EQ(
        platform::Defaults(dir.path().toStdString() + "/d.ini").doubleValue(counters().key("dismissals")), 0);
    EXPECT_EQ(counters().shownAt().size(), 1u);
    // "Not now" three times: off for good.
    for (int i = 0; i < 3; ++i) {
        now += 30 * kDay;
        counters().setShownAt({});
        host.hide();
        host.show();
        ASSERT_TRUE(kovra::test::pumpUntil([&] { return card->isVisible(); })) << i;
        EXPECT_EQ(card->notNowButton()->accessibleName(), "Not now");
        card->notNowButton()->click();
        EXPECT_FALSE(card->isVisible());
    }
    now += 300 * kDay;
    counters().setShownAt({});
    EXPECT_FALSE(counters().eligible(now));
}

TEST(IdeaNudgeCardTest, ShareAndContactOpenTheFormWithTheirIntent)
{
    kovra::test::TempHome home;
    QWidget host;
    IdeaNudgeCard card(&host);
    card.shareButton()->click();
    ASSERT_TRUE(card.sheet());
    EXPECT_EQ(card.sheet()->findChild<FeedbackView*>()->intent(), FeedbackIntent::idea);
    card.sheet()->close();
    FeedbackContactUsRow row;
    EXPECT_EQ(row.text(), QString::fromUtf8("\u2709  Contact Us"));
    row.click();
    ASSERT_TRUE(row.sheet());
    EXPECT_EQ(row.sheet()->findChild<FeedbackView*>()->intent(), FeedbackIntent::praise);
    row.sheet()->close();
}

} // namespace
