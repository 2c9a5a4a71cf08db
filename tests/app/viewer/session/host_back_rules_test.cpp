// When a seat waiting out its back-off looks at the host's LAN endpoint, and which words of those
// looks cut the wait short: only an answer after a silent or refused look of the same outage.
#include "app/viewer/session/host_back_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace kovra {
namespace {

TEST(HostBackRules, ALookAtMostOnceASecondAndOnlyWhileATryWaitsLongEnough)
{
    struct Case {
        const char* what;
        bool looking;
        std::optional<double> lastLookAt;
        std::optional<double> waitLeft;
        bool look;
    };
    const double now = 100;
    const Case cases[] = {
        { "the first look of a long wait", false, std::nullopt, 20.0, true },
        { "no try waits", false, std::nullopt, std::nullopt, false },
        { "a try due in under 1.5 s", false, std::nullopt, 1.4, false },
        { "a try due in 1.5 s", false, std::nullopt, 1.5, true },
        { "a look under way", true, std::nullopt, 20.0, false },
        { "the last look 0.9 s ago", false, now - 0.9, 20.0, false },
        { "the last look 1 s ago", false, now - 1.0, 20.0, true },
    };
    for (const auto& c : cases) {
        HostBack::Watch watch;
        watch.looking = c.looking;
        watch.lastLookAt = c.lastLookAt;
        EXPECT_EQ(HostBack::shouldLook(watch, c.waitLeft, now), c.look) << c.what;
    }
    HostBack::Watch watch;
    HostBack::lookBegun(watch, now);
    EXPECT_FALSE(HostBack::shouldLook(watch, 20.0, now + 5)) << "a look under way is never doubled";
}

TEST(HostBackRules, OnlyAnAnswerAfterASilentLookOfTheOutageCutsTheWait)
{
    struct Look {
        bool answered;
        bool stillWaiting;
        bool cuts;
    };
    struct Case {
        const char* what;
        std::vector<Look> looks;
        bool forgetBeforeLast = false;
    };
    const Case cases[] = {
        { "silent twice, then the host answers",
            { { false, true, false }, { false, true, false }, { true, true, true } } },
        { "answering all along: the back-off waits for another cause",
            { { true, true, false }, { true, true, false }, { true, true, false } } },
        { "up, down, up again", { { true, true, false }, { false, true, false }, { true, true, true } } },
        { "the answer came once the try had started by itself",
            { { false, true, false }, { true, false, false }, { true, true, false } } },
        { "one cut per return", { { false, true, false }, { true, true, true }, { true, true, false } } },
        { "the picture came back between the looks", { { false, true, false }, { true, true, false } },
            true },
    };
    for (const auto& c : cases) {
        HostBack::Watch watch;
        double now = 0;
        for (std::size_t i = 0; i < c.looks.size(); ++i) {
            if (c.forgetBeforeLast && i + 1 == c.looks.size())
                HostBack::forget(watch);
            HostBack::lookBegun(watch, now += 1);
            EXPECT_EQ(
                HostBack::lookAnswered(watch, c.looks[i].answered, c.looks[i].stillWaiting), c.looks[i].cuts)
                << c.what << ", look " << i + 1;
            EXPECT_FALSE(watch.looking);
        }
    }
}

} // namespace
} // namespace kovra
