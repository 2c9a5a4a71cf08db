// The reachability notice across launches: shown once when the host first publishes, not again
// while auto-start stays on, again after a launch with auto-start off, "Turn it off" stopping the
// host and auto-start, a host already publishing, a late first publication and a host that stops
// before publishing.
#include "app/reconnect/reachability_notice.h"
#include "app/ui/menubar/menubar_toast.h"
#include "support/temp_home.h"

#include <QPointer>
#include <gtest/gtest.h>

namespace kovra {
namespace {

namespace R = ReachabilityNotice;

// One launch's host and tray.
struct Launch {
    explicit Launch(platform::Defaults settings)
        : settings(std::move(settings))
    {
    }
    R::Ports ports()
    {
        R::Ports p;
        p.settings = settings;
        p.publishing = [this] { return publishing; };
        p.watchPublishing = [this](QObject* context, std::function<void()> changed) {
            watchers.emplace_back(QPointer<QObject>(context), std::move(changed));
        };
        p.stop = [this] {
            ++stops;
            publishing = false;
        };
        p.show = [this](const std::function<void()>& turnOff) {
            ++shown;
            this->turnOff = turnOff;
            return true;
        };
        p.log = [this](const std::string& line) { lines.push_back(line); };
        p.now = [this] { return now; };
        return p;
    }
    void publish(bool on)
    {
        publishing = on;
        for (auto& [context, changed] : watchers)
            if (context)
                changed();
    }
    platform::Defaults settings;
    bool publishing = false;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> watchers;
    int stops = 0;
    int shown = 0;
    std::function<void()> turnOff;
    std::vector<std::string> lines;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
};

class Reachability : public ::testing::Test {
protected:
    void TearDown() override { R::disarm(); }
    test::TempHome home;
    platform::Defaults settings = platform::Defaults::standard();
};

TEST_F(Reachability, OnceThenOnlyAfterAutoStartWasOff)
{
    {
        Launch first(settings);
        R::armIfNeeded(first.ports(), true);
        EXPECT_TRUE(R::armed());
        first.publish(false);
        EXPECT_EQ(first.shown, 0);
        first.publish(true);
        first.publish(true);
        EXPECT_EQ(first.shown, 1);
        EXPECT_FALSE(R::armed());
        EXPECT_EQ(first.lines, std::vector<std::string> { R::kShownLine });
        EXPECT_TRUE(settings.boolValue(R::kShownKey));
        EXPECT_TRUE(settings.boolValue(R::kSpokeAboutKey));
    }
    {
        Launch second(settings);
        R::armIfNeeded(second.ports(), true);
        EXPECT_FALSE(R::armed()) << "already told";
        second.publish(true);
        EXPECT_EQ(second.shown, 0);
    }
    {
        Launch off(settings);
        R::armIfNeeded(off.ports(), false);
        EXPECT_FALSE(R::armed());
        EXPECT_TRUE(settings.contains(R::kSpokeAboutKey));
        EXPECT_FALSE(settings.boolValue(R::kSpokeAboutKey));
    }
    {
        Launch again(settings);
        again.publishing = true; // already publishing: shown at the first value
        R::armIfNeeded(again.ports(), true);
        EXPECT_EQ(again.shown, 1);
    }
}

TEST_F(Reachability, TurnItOffStopsHostingAndAutoStart)
{
    Launch launch(settings);
    R::armIfNeeded(launch.ports(), true);
    launch.publish(true);
    ASSERT_TRUE(launch.turnOff);
    launch.turnOff();
    EXPECT_EQ(launch.stops, 1);
    EXPECT_FALSE(launch.publishing);
    EXPECT_TRUE(settings.contains(R::kAutoStartKey));
    EXPECT_FALSE(settings.boolValue(R::kAutoStartKey));
    EXPECT_FALSE(settings.boolValue(R::kSpokeAboutKey));
    EXPECT_EQ(launch.lines.back(), R::kTurnedOffLine);
    // Auto-start is on again later: the notice comes back.
    Launch later(settings);
    R::armIfNeeded(later.ports(), true);
    later.publish(true);
    EXPECT_EQ(later.shown, 1);
}

TEST_F(Reachability, ALateFirstPublicationGivesUpAndStoresNothing)
{
    Launch launch(settings);
    R::armIfNeeded(launch.ports(), true);
    launch.now += std::chrono::seconds(31);
    launch.publish(true);
    EXPECT_EQ(launch.shown, 0);
    EXPECT_FALSE(R::armed());
    EXPECT_FALSE(settings.contains(R::kShownKey));
    EXPECT_FALSE(settings.contains(R::kSpokeAboutKey));
    // So the next launch arms again.
    Launch next(settings);
    R::armIfNeeded(next.ports(), true);
    next.now += std::chrono::seconds(29);
    next.publish(true);
    EXPECT_EQ(next.shown, 1);
}

TEST_F(Reachability, ArmRulesOverTheStoredValues)
{
    struct Case {
        std::optional<QVariant> shown, spoke;
        bool arms;
    };
    const Case cases[] = {
        { std::nullopt, std::nullopt, true },
        { false, true, true },
        { true, std::nullopt, false },
        { true, true, false },
        { true, QString("sometimes"), false },
        { true, false, true },
    };
    for (const Case& c : cases) {
        settings.remove(R::kShownKey);
        settings.remove(R::kSpokeAboutKey);
        if (c.shown)
            settings.setValue(R::kShownKey, *c.shown);
        if (c.spoke)
            settings.setValue(R::kSpokeAboutKey, *c.spoke);
        EXPECT_EQ(R::shouldArm(settings), c.arms);
    }
}

} // namespace
} // namespace kovra

// A host on loopback alone is reachable from no phone: the notice says only this computer reaches it.
TEST(ReachabilityWords, TrueForWhereTheHostListens)
{
    namespace text = kovra::ReachabilityNoticeText;
    const struct {
        bool loopbackOnly;
        std::string title;
        bool saysPhone;
    } cases[] = {
        { false, "This computer is reachable from your phone", true },
        { true, "Sharing is on, reachable only from this computer", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto words = text::wordsFor(c.loopbackOnly);
        EXPECT_EQ(words.title, c.title);
        EXPECT_EQ(std::string(words.message).find("when you pick up your phone") != std::string::npos, c.saysPhone);
    }
}
