#include "engine/streamer/capture_power.h"
#include "platform/sim/sim_power.h"

#include <gtest/gtest.h>

using namespace kovra;
using platform::SimPower;

TEST(CapturePowerHolds, OneSleepAssertionAndWakesThatRenewRetryAndLapse)
{
    SimPower power;
    {
        CapturePowerHolds holds(power);
        holds.preventDisplaySleep();
        holds.preventDisplaySleep();
        EXPECT_EQ(power.heldCount(), 1u);

        int keepalives = 0;
        const auto first = holds.declareDisplayWake([&] { ++keepalives; });
        const auto second = holds.declareDisplayWake([&] { ++keepalives; });
        EXPECT_EQ(keepalives, 2);
        EXPECT_FALSE(first.failureLine);
        EXPECT_EQ(power.heldCount(), 2u); // the wake was renewed, not doubled
        holds.releaseWakeIfCurrent(first.generation); // the older wake's release does nothing
        EXPECT_TRUE(holds.holdsWake());
        holds.releaseWakeIfCurrent(second.generation);
        EXPECT_FALSE(holds.holdsWake());

        // A failing renewal of a held wake releases it and declares once more.
        holds.declareDisplayWake();
        power.failDeclarations(1, 5);
        const int before = power.declarations();
        const auto retried = holds.declareDisplayWake();
        EXPECT_EQ(power.declarations() - before, 2);
        EXPECT_FALSE(retried.failureLine);
        EXPECT_TRUE(holds.holdsWake());
        EXPECT_EQ(power.heldCount(), 2u);

        // With nothing held there is no second try, and the failure is reported.
        holds.releaseWake();
        power.failDeclarations(1, 5);
        const auto failed = holds.declareDisplayWake();
        EXPECT_EQ(failed.failureLine,
            std::optional<std::string>("display wake: IOPMAssertionDeclareUserActivity failed (5)"));
        EXPECT_FALSE(holds.holdsWake());
    }
    EXPECT_EQ(power.heldCount(), 0u); // everything let go with the holder
}
