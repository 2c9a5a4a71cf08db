// The shared admission state used from several legs' threads at once: every decision is taken
// whole under its lock, the roster calls hooks outside its lock (a hook may call back in), and a
// leg's room-state burst keeps its occupants in place while another thread sends them too.
#include "engine/admission/admission_leg.h"
#include "engine/admission/floor.h"
#include "engine/admission/host_lease.h"
#include "engine/admission/leg_roster.h"
#include "engine/admission/mac_seat_registry.h"
#include "parlane/core/room.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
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

// The room's notices (a viewer's join: the burst) and the main loop (a codec change: the occupants
// again) reach one leg on two threads. Each burst still carries the list between its floor and its
// clipboard note, as the viewer reads it, whatever the other thread sent meanwhile.
TEST(AdmissionThreads, ABurstKeepsItsOccupantsWhileAnotherThreadSendsThem)
{
    test::TempHome home;
    Floor floor;
    HostLease lease;
    LegRoster roster;
    MacSeatRegistry seats;
    SessionAdmission::ManualOpenLedger ledger;
    AdmissionLeg::Options options;
    options.floor = &floor;
    options.lease = &lease;
    options.roster = &roster;
    options.seats = &seats;
    options.ledger = &ledger;
    options.leaseEnabled = [] { return false; };
    options.multiViewer = [] { return true; };
    // What each thread put in the leg's outbox, in order.
    std::mutex sentLock;
    std::vector<std::pair<std::thread::id, std::string>> sent;
    options.outbox = [&](const QByteArray& data, const std::vector<std::string>&) {
        const auto message = nlohmann::json::parse(data.toStdString(), nullptr, false);
        std::lock_guard guard(sentLock);
        sent.emplace_back(std::this_thread::get_id(), message.value("t", ""));
    };
    auto leg = AdmissionLeg::create(parlane::Room::create(), std::make_shared<LegPublisher>(), options);

    constexpr int kBursts = 400;
    std::atomic<bool> bursting { true };
    std::thread codecChanges([&] {
        for (int i = 0; i < 100000 && bursting.load(); ++i)
            leg->resendOccupants();
    });
    for (int i = 0; i < kBursts; ++i)
        leg->adoptPresentParticipants();
    bursting = false;
    codecChanges.join();
    leg->retire();

    int bursts = 0;
    int withoutOccupants = 0;
    bool opened = false;
    bool listed = false;
    for (const auto& [thread, type] : sent) {
        if (thread != std::this_thread::get_id())
            continue;
        if (type == "floor") {
            opened = true;
            listed = false;
        } else if (type == "occupants") {
            listed = listed || opened;
        } else if (type == "clipnote" && opened) {
            ++bursts;
            withoutOccupants += listed ? 0 : 1;
            opened = false;
        }
    }
    EXPECT_EQ(bursts, kBursts);
    EXPECT_EQ(withoutOccupants, 0) << "bursts that left their occupants to the other thread's send";
}

} // namespace
} // namespace kovra
