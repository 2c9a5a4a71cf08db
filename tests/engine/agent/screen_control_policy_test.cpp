// Screen control's rules as tables: the decision on a request, the minutes, what counts as the
// person taking over, and which presses are a person's (on X11: a hardware device, or fake input
// this app posted for a remote person; never the agent's own, never another program's).
#include "engine/agent/screen_control_policy.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace ScreenControlPolicy;
using DecisionKind = Decision::Kind;
using namespace std::chrono_literals;

TEST(ScreenControlPolicy, DecidesEachRequest)
{
    const auto now = ControlLease::Clock::now();
    struct Case {
        bool lease;
        std::optional<std::string> leaseBy, pendingBy;
        std::optional<double> idle;
        bool locked;
        std::optional<ControlLease::Clock::time_point> quiet;
        Decision want;
    };
    const std::string me = "A Claude session";
    const std::vector<Case> cases {
        { true, me, {}, 5, false, {}, { DecisionKind::alreadyActive, "" } },
        { true, "other", {}, 5, false, {},
            { DecisionKind::refuse, "another session has control of this computer right now" } },
        { false, {}, me, 5, false, {}, { DecisionKind::ask, "" } },
        { false, {}, "other", 5, false, {},
            { DecisionKind::refuse, "another session is already asking the person at this computer" } },
        { false, {}, {}, 999, true, now + 89500ms,
            { DecisionKind::refuse, "the person took over (the mouse); asking again in 90 s" } },
        { false, {}, {}, 5, true, {},
            { DecisionKind::grantNow, "the screen is locked, nobody is using it" } },
        { false, {}, {}, std::nullopt, false, {}, { DecisionKind::ask, "" } },
        { false, {}, {}, 299.9, false, {}, { DecisionKind::ask, "" } },
        { false, {}, {}, 300.4, false, {},
            { DecisionKind::grantNow, "nobody has used this computer for 300 s" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(decide(c.lease, c.leaseBy, c.pendingBy, me, c.idle, c.locked, c.quiet,
                      "the person took over (the mouse)", now, handsOff),
            c.want)
            << c.want.reason;
}

TEST(ScreenControlPolicy, MinutesTakeoverAndThePersonsClick)
{
    EXPECT_EQ(clampMinutes(std::nullopt), 10);
    EXPECT_EQ(clampMinutes(0), 1);
    EXPECT_EQ(clampMinutes(-3), 1);
    EXPECT_EQ(clampMinutes(45), 30);
    EXPECT_EQ(clampMinutes(2.7), 2);

    const std::vector<ControlLeaseStore::Point> agent { { 100, 100 } };
    EXPECT_FALSE(isPerson(InputKind::click, agentMarker, { 0, 0 }, {}));
    EXPECT_TRUE(isPerson(InputKind::key, 0, { 100, 100 }, agent));
    EXPECT_FALSE(isPerson(InputKind::move, 0, { 100.5, 100.5 }, agent));
    EXPECT_TRUE(isPerson(InputKind::move, 0, { 101.5, 100 }, agent));

    EXPECT_TRUE(personApproved(true, 0.2, true, true, 0));
    EXPECT_FALSE(personApproved(true, 1.0, true, true, 0));
    EXPECT_FALSE(personApproved(true, -0.1, true, true, 0));
    EXPECT_FALSE(personApproved(true, std::nullopt, true, true, 0));
    EXPECT_FALSE(personApproved(true, 0.2, true, false, 0));
    EXPECT_FALSE(personApproved(true, 0.2, true, true, agentMarker));
    EXPECT_FALSE(personApproved(false, 0.2, true, true, 0));

    using platform::InputSourceKind;
    EXPECT_TRUE(pressFromPerson(InputSourceKind::physical)); // a mouse at this computer
    // XTest: a viewer's input (this app posts it), the agent's, another program's alike.
    EXPECT_FALSE(pressFromPerson(InputSourceKind::synthetic));
    EXPECT_FALSE(pressFromPerson(InputSourceKind::unknown));

    // In sight whole for a moment before the click, or the click does not count.
    EXPECT_FALSE(panelSeen(std::nullopt, 50)); // covered (or unmapped) now
    EXPECT_FALSE(panelSeen(49.2, 50)); // uncovered only 0.8 s before
    EXPECT_TRUE(panelSeen(49.0, 50));
    EXPECT_TRUE(panelSeen(10, 50));
    EXPECT_FALSE(panelSeen(51, 50)); // came into sight after the click was handed over
}

} // namespace
} // namespace kovra
