// The host lock's bridge to the engine: its hooks, its announcements on the main loop, its markers.
#include "engine/access/kovra_lock_bridge.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

struct BridgeReset {
    ~BridgeReset() { KovraLockBridge::resetForTest(); }
};

TEST(KovraLockBridge, HooksAreReplacedWholeAndMayUseTheBridgeThemselves)
{
    BridgeReset reset;
    KovraLockBridge::resetForTest();
    EXPECT_FALSE(KovraLockBridge::available());
    EXPECT_FALSE(KovraLockBridge::isEngaged());
    EXPECT_FALSE(KovraLockBridge::request(true, "Pat"));

    std::vector<std::string> first;
    KovraLockBridge::install(
        [&](bool on, const std::string& by) { first.push_back((on ? "on " : "off ") + by); },
        [] { return true; });
    EXPECT_TRUE(KovraLockBridge::available());
    EXPECT_TRUE(KovraLockBridge::isEngaged());
    EXPECT_TRUE(KovraLockBridge::request(true, "Pat"));
    EXPECT_EQ(first, (std::vector<std::string> { "on Pat" }));

    // The second pair replaces the first; a hook that asks the bridge again does not deadlock.
    bool engaged = false;
    std::vector<std::string> second;
    KovraLockBridge::install(
        [&](bool on, const std::string& by) {
            engaged = on;
            second.push_back(by + (KovraLockBridge::isEngaged() ? " engaged" : " released"));
        },
        [&] { return engaged; });
    EXPECT_TRUE(KovraLockBridge::request(true, "Sam"));
    EXPECT_TRUE(KovraLockBridge::request(false, "Sam"));
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second, (std::vector<std::string> { "Sam engaged", "Sam released" }));
}

TEST(KovraLockBridge, AnnouncementsReachObserversLaterOnTheMainLoop)
{
    int seen = 0;
    auto token = KovraLockBridge::observe([&] { ++seen; });
    KovraLockBridge::announce();
    EXPECT_EQ(seen, 0); // never at once: a caller on the main loop does not re-enter its observer
    EXPECT_TRUE(test::pumpUntil([&] { return seen == 1; }));
    token.reset();
    KovraLockBridge::announce();
    test::drainEvents();
    EXPECT_EQ(seen, 1);
}

TEST(KovraLockBridge, RemoteMarkersAreTheThreeInjectorsOnly)
{
    const auto& m = KovraLockBridge::remoteMarkers();
    EXPECT_EQ(m, (std::set<int64_t> { 0x4B4F5652, 0x434F4845, 0x41474E54 })); // KOVR, COHE, AGNT
    EXPECT_FALSE(m.count(0x504C5131)); // a companion's marker is not remote
}

} // namespace
} // namespace kovra
