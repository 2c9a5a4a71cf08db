// The shared admission state used from several legs' threads at once: every decision is taken
// whole under its lock, and the roster calls hooks outside its lock (a hook may call back in).
#include "engine/admission/floor.h"
#include "engine/admission/host_lease.h"
#include "engine/admission/leg_roster.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kovra {
namespace {

TEST(AdmissionThreads, LeaseGenerationCountsEveryMoveAcrossThreads)
{
    HostLease lease;
    Floor floor;
    std::atomic<int> moves { 0 };
    std::vector<std::thread> legs;
    for (int t = 0; t < 4; ++t) {
        legs.emplace_back([&, t] {
            const std::string device = "dev" + std::to_string(t);
            for (int i = 0; i < 2000; ++i) {
                const double at = i;
                if (lease.input(device, device + "-seat", "", true, std::nullopt, at, std::nullopt)
                    == HostLease::InputVerdict::transfer)
                    ++moves;
                if (lease.claim(device, device + "-seat2", "", true, i + 1, 0, at + 0.5, std::nullopt))
                    ++moves;
                floor.admit(
                    device, "", [] { return true; }, at, [] { return int64_t { 1 }; });
                floor.handle(device, "", i % 2 ? "take" : "status", at, 1, true);
                (void)lease.stateJSON();
                (void)floor.stateJSON();
            }
            if (lease.leave(device + "-seat") || lease.leave(device + "-seat2"))
                ++moves;
        });
    }
    for (auto& leg : legs)
        leg.join();
    EXPECT_EQ(lease.state().gen, moves.load());
}

TEST(AdmissionThreads, RosterHooksMayCallBackWhileOtherLegsReport)
{
    test::TempHome home;
    LegRoster roster;
    roster.startHeartbeat(std::chrono::milliseconds(1));
    std::atomic<int> pokes { 0 };
    int anchors[4] {};
    for (auto& anchor : anchors)
        roster.update(&anchor, {}, [] {}, {});
    std::vector<std::thread> legs;
    for (int t = 0; t < 4; ++t) {
        legs.emplace_back([&, t] {
            const void* leg = &anchors[t];
            for (int i = 0; i < 300; ++i) {
                std::vector<LegViewer> viewers { { "v" + std::to_string(i % 3), "",
                    "leg" + std::to_string(t) } };
                roster.update(
                    leg, viewers,
                    [&] {
                        ++pokes;
                        (void)roster.everyone(); // a hook that reads the roster again
                    },
                    [&](const QByteArray&) { (void)roster.firstSeen("v0"); });
                roster.sendToOthers(leg, "x");
                (void)roster.elsewhere(leg, {});
            }
        });
    }
    for (auto& leg : legs)
        leg.join();
    for (auto& anchor : anchors)
        roster.remove(&anchor);
    EXPECT_GT(pokes.load(), 0);
    EXPECT_TRUE(roster.everyone().empty());
}

} // namespace
} // namespace kovra
