// The held update applied once the host stays idle after its last viewer left: the arming line,
// one check per arming (the newest replaces the earlier), and what the check finds then.
#include "app/update/update_when_idle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra {
namespace {

struct IdleRig {
    std::optional<std::string> held = std::string("2.4.1");
    bool session = false, roomHolds = false, lock = false;
    int installs = 0;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> due;
    std::vector<std::string> lines;

    UpdateWhenIdle make()
    {
        return UpdateWhenIdle({
            .heldVersion = [this] { return held; },
            .sessionOpen = [this] { return session; },
            .roomHoldsUpdate = [this] { return roomHolds; },
            .lockOn = [this] { return lock; },
            .installPendingNow = [this] { ++installs; },
            .later = [this](std::chrono::milliseconds wait, std::function<void()> work) {
                due.emplace_back(wait, std::move(work));
            },
            .log = [this](const std::string& line) { lines.push_back(line); },
        });
    }
};

TEST(UpdateWhenIdle, ArmingSaysSoAndTheCheckInstallsWhenNothingWentLive)
{
    IdleRig rig;
    auto idle = rig.make();
    idle.arm("the last viewer left this computer");
    ASSERT_EQ(rig.due.size(), 1u);
    EXPECT_EQ(rig.due[0].first, std::chrono::seconds(120));
    ASSERT_EQ(rig.lines.size(), 1u);
    EXPECT_EQ(rig.lines[0],
        "update: v2.4.1 is held; applying in 120s if nothing goes live (the last viewer left this computer)");
    rig.due[0].second();
    EXPECT_EQ(rig.installs, 1);
    EXPECT_EQ(rig.lines.back(),
        "update: applying the held v2.4.1 — no session for 120s after the last viewer left this computer");
}

TEST(UpdateWhenIdle, NothingHeldArmsNothingAndARearmingLeavesOneCheck)
{
    IdleRig rig;
    rig.held.reset();
    auto idle = rig.make();
    idle.arm("gone");
    EXPECT_TRUE(rig.due.empty());
    EXPECT_TRUE(rig.lines.empty());

    rig.held = "2.4.1";
    idle.arm("first");
    idle.arm("second");
    ASSERT_EQ(rig.due.size(), 2u);
    rig.due[0].second(); // the first arming's check was replaced
    EXPECT_EQ(rig.installs, 0);
    rig.due[1].second();
    EXPECT_EQ(rig.installs, 1);
    EXPECT_NE(rig.lines.back().find("after second"), std::string::npos) << rig.lines.back();
}

TEST(UpdateWhenIdle, LiveWorkWithinTheWaitKeepsTheBuildHeld)
{
    // Each of these keeps the build held; the held build gone by then leaves nothing to say.
    struct Case {
        bool session, roomHolds, lock;
    };
    for (const Case c : { Case { true, false, false }, Case { false, true, false }, Case { false, false, true } }) {
        IdleRig rig;
        rig.session = c.session;
        rig.roomHolds = c.roomHolds;
        rig.lock = c.lock;
        auto idle = rig.make();
        idle.arm("the last viewer left this computer");
        ASSERT_EQ(rig.due.size(), 1u);
        rig.due[0].second();
        EXPECT_EQ(rig.installs, 0);
        EXPECT_EQ(rig.lines.back(),
            "update: v2.4.1 stays held — live work resumed within 120s of the last viewer left this computer");
    }
    IdleRig rig;
    auto idle = rig.make();
    idle.arm("x");
    rig.held.reset();
    rig.due[0].second();
    EXPECT_EQ(rig.installs, 0);
    EXPECT_EQ(rig.lines.size(), 1u);
}

} // namespace
} // namespace kovra
