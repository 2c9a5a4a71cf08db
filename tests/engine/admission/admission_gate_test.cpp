// The lease and floor gates of a leg's control packets, with the senders a room can hand them:
// attributed viewers, packets without a sender, and packets that name someone else as "who".
#include "engine/admission/admission_gate.h"
#include "engine/admission/mac_seat_registry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kovra {
namespace {

struct GateFixture : ::testing::Test {
    Floor floor;
    HostLease lease;
    FloorRefusalLatch latch;
    LeaseDropCount drops;
    MacSeatRegistry seats;
    bool leaseOn = false;
    int devices = 1;
    int leaseChanges = 0;
    std::vector<std::string> lines;
    AdmissionGate gate { AdmissionGate::Context { floor, lease, latch, drops, seats,
        [this] { return leaseOn; }, [this] { return devices; },
        [this](const std::string& l) { lines.push_back(l); }, [this] { ++leaseChanges; }, {} } };

    static ControlSender who(std::optional<std::string> identity, std::string name = "")
    {
        return ControlSender { std::move(identity), std::move(name), std::nullopt, {} };
    }
    static nlohmann::json json(const ControlOut& out)
    {
        return nlohmann::json::parse(out.payload.toStdString());
    }
};

TEST_F(GateFixture, FloorDecisionsBySender)
{
    const QByteArray take = R"({"t":"floor","a":"take"})";
    const QByteArray click = R"({"t":"click","x":1,"y":1})";
    struct Step {
        const char* name;
        std::optional<std::string> sender;
        enum { floorTake, input, quality } what;
        bool executes;
        std::size_t messages;
    };
    const std::vector<Step> steps {
        { "unarmed input from anyone", "web-viewer-b", Step::input, true, 0 },
        { "unarmed input without a sender", std::nullopt, Step::input, true, 0 },
        { "a takes the floor", "mac-viewer-A-1", Step::floorTake, true, 1 },
        { "a drives", "mac-viewer-A-1", Step::input, true, 0 },
        { "armed input without a sender", std::nullopt, Step::input, false, 0 },
        { "armed gated verb without a sender", std::nullopt, Step::quality, false, 0 },
        { "take without a sender changes nothing", std::nullopt, Step::floorTake, true, 0 },
        { "b is refused once", "qa-b", Step::input, false, 1 },
        { "b is not told twice", "qa-b", Step::input, false, 0 },
        { "b's other verbs are told once", "qa-b", Step::quality, false, 1 },
    };
    for (const auto& s : steps) {
        const auto sender = who(s.sender, s.sender ? "Name " + *s.sender : "");
        const auto result = s.what == Step::floorTake ? gate.floorMessage(sender, take, 1, 100)
            : s.what == Step::input                   ? gate.input(sender, click, 1, 100)
                                                      : gate.verb(sender, "quality", 1, 100);
        EXPECT_EQ(result.execute, s.executes) << s.name;
        EXPECT_EQ(result.out.size(), s.messages) << s.name;
    }
    EXPECT_EQ(floor.holder(), "mac-viewer-A-1");
    EXPECT_EQ(gate.verb(who("qa-b"), "hereIdle", 1, 100).execute, true); // not a gated verb
}

TEST_F(GateFixture, RefusalGoesToTheAskerAloneAndNamesTheHolder)
{
    gate.floorMessage(who("mac-viewer-A-1", "Anna's Mac"), R"({"t":"floor","a":"take"})", 1, 100);
    const auto result = gate.input(who("qa-b"), R"({"t":"key","k":1})", 1, 100);
    ASSERT_EQ(result.out.size(), 1u);
    EXPECT_EQ(result.out[0].to, std::vector<std::string> { "qa-b" });
    EXPECT_FALSE(result.out[0].allLegs);
    EXPECT_EQ(json(result.out[0]),
        nlohmann::json({ { "t", "refused" }, { "verb", "input" }, { "reason", "floor" },
            { "message", "Someone else has control right now. Ask for control to drive this computer." },
            { "to", "qa-b" }, { "holder", "mac-viewer-A-1" }, { "name", "Anna's Mac" } }));
}

TEST_F(GateFixture, ADeclaredWhoNeverStandsInForTheSender)
{
    // A packet that claims to come from the holder is judged by the identity the server stamped.
    gate.floorMessage(who("mac-viewer-A-1"), R"({"t":"floor","a":"take"})", 1, 100);
    const auto spoofedInput = gate.input(who("qa-b"), R"({"t":"click","who":"mac-viewer-A-1"})", 2, 100);
    EXPECT_FALSE(spoofedInput.execute);
    const auto spoofedRelease
        = gate.floorMessage(who("qa-b"), R"({"t":"floor","a":"release","who":"mac-viewer-A-1"})", 2, 100);
    EXPECT_TRUE(spoofedRelease.out.empty());
    EXPECT_EQ(floor.holder(), "mac-viewer-A-1");
    EXPECT_EQ(floor.droppedFor("qa-b"), 1u);
    EXPECT_EQ(floor.droppedFor("mac-viewer-A-1"), 0u);
}

// Another host connection in the room (this host's other leg, or its next generation joining)
// sends its own viewers notices this leg hears: none of it drives, takes or moves anything, on a
// free floor or under the lease, and a viewer's first input still takes the floor.
TEST_F(GateFixture, AnotherHostsConnectionNeverDrivesNorTakesTheFloor)
{
    for (const bool leased : { false, true }) {
        SCOPED_TRACE(leased ? "under the lease" : "no lease");
        leaseOn = leased;
        for (const char* host : { "mac-host-relay", "win-host-lan" }) {
            EXPECT_FALSE(gate.input(who(host), R"({"t":"displays","list":[]})", 1, 100).execute) << host;
            EXPECT_FALSE(gate.input(who(host), R"({"t":"click","x":1,"y":1})", 1, 100).execute) << host;
            EXPECT_FALSE(gate.verb(who(host), "quality", 1, 100).execute) << host;
            EXPECT_TRUE(gate.floorMessage(who(host), R"({"t":"floor","a":"take"})", 1, 100).out.empty()) << host;
        }
        EXPECT_FALSE(floor.holder());
        EXPECT_FALSE(lease.state().seat);
        EXPECT_EQ(leaseChanges, 0);
    }
    EXPECT_TRUE(gate.input(who("mac-viewer-A-1"), R"({"t":"move"})", 2, 100).execute);
    EXPECT_EQ(floor.holder(), "mac-viewer-A-1");
    EXPECT_FALSE(gate.input(who("mac-host-relay"), R"({"t":"move"})", 3, 100).execute);
    EXPECT_EQ(floor.holder(), "mac-viewer-A-1");
    EXPECT_EQ(lease.state().device, "mac-viewer-A");
}

TEST_F(GateFixture, HelloTakeWatchesWhileAnotherDeviceIsConnected)
{
    devices = 2;
    const QByteArray hello = R"({"t":"floor","a":"take","hello":true})";
    const auto result = gate.floorMessage(who("web-viewer"), hello, 1, 100);
    EXPECT_EQ(result.out.size(), 1u); // the state is announced
    EXPECT_FALSE(floor.holder());
    EXPECT_TRUE(floor.armed());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
        "floor: hello from web-viewer, 2 devices connected; it watches until it drives");
    EXPECT_EQ(lines.back(), "floor: 'status' from web-viewer → announce (holder: none)");
}

TEST_F(GateFixture, LeaseMovesWithPrimaryInputAndTheFloorFollows)
{
    leaseOn = true;
    const auto first = gate.input(who("mac-viewer-A-1", "A"), R"({"t":"move"})", 1, 100);
    EXPECT_TRUE(first.execute);
    EXPECT_EQ(lease.state().device, "mac-viewer-A");
    EXPECT_EQ(floor.holder(), "mac-viewer-A-1");
    EXPECT_EQ(leaseChanges, 1);

    // A stale generation from another device is dropped; without one it moves the lease.
    EXPECT_FALSE(gate.input(who("web-viewer", "W"), R"({"t":"move","g":0})", 2, 100).execute);
    EXPECT_TRUE(lease.awareSeats().contains("web-viewer"));
    EXPECT_FALSE(gate.input(who("qa-x"), R"({"t":"move"})", 2, 100).execute);
    const auto moved = gate.input(who("web-viewer", "W"), R"({"t":"move"})", 3, 100);
    EXPECT_TRUE(moved.execute);
    EXPECT_EQ(floor.holder(), "web-viewer");
    std::vector<std::string> kinds;
    for (const auto& out : moved.out)
        kinds.push_back(json(out)["t"].get<std::string>());
    EXPECT_EQ(kinds, (std::vector<std::string> { "floor", "lease" }));
    EXPECT_TRUE(moved.out[1].allLegs);

    // Under the lease a packet without a sender never drives, even on an unarmed floor.
    EXPECT_FALSE(gate.input(who(std::nullopt), R"({"t":"move"})", 4, 100).execute);
    EXPECT_EQ(lease.state().device, "web-viewer");
}

} // namespace
} // namespace kovra
