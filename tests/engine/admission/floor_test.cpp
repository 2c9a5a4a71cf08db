// The shared floor, the refusal latch and the hand-written JSON strings.
#include "engine/admission/floor.h"
#include "engine/admission/occupants.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

using Admit = Floor::Admit;
using Outcome = Floor::Outcome;

auto yes = [] { return true; };
auto no = [] { return false; };
auto epoch = [] { return int64_t { 1700000000 }; };

TEST(Floor, UnarmedFloorAdmitsEverythingAndCountsNothing)
{
    Floor floor;
    EXPECT_EQ(floor.admit("a", "A", no, 1, epoch), Admit::execute);
    EXPECT_EQ(floor.admit(std::nullopt, "", no, 1, epoch), Admit::execute);
    EXPECT_EQ(floor.droppedFor("a"), 0u);
    EXPECT_FALSE(floor.holder());
}

TEST(Floor, ArmedFloorGatesVerbsAndLetsPrimaryInputTake)
{
    Floor floor;
    EXPECT_EQ(floor.handle("b", "B", "status", 0, 0, true), Outcome::announce);
    EXPECT_TRUE(floor.armed());
    EXPECT_EQ(floor.admit("b", "B", no, 1, epoch), Admit::drop); // "quality" from a non-holder
    EXPECT_EQ(floor.droppedFor("b"), 1u);
    EXPECT_EQ(floor.admit("a", "A", yes, 2, epoch), Admit::executeTook);
    EXPECT_EQ(floor.holder(), "a");
    EXPECT_EQ(floor.admit("a", "A", no, 3, epoch), Admit::execute);
    EXPECT_TRUE(floor.isActiveHolder("a", 12.9));
    EXPECT_FALSE(floor.isActiveHolder("a", 13.0));
    EXPECT_EQ(floor.stateJSON(), R"({"t":"floor","holder":"a","name":"A","since":1700000000})");
}

TEST(Floor, SendersWithoutIdentityAreViewOnlyOnceArmed)
{
    Floor floor;
    floor.handle("a", "A", "release", 0, 0, true);
    bool asked = false;
    auto take = [&] {
        asked = true;
        return true;
    };
    EXPECT_EQ(floor.admit(std::nullopt, "", take, 1, epoch), Admit::drop);
    EXPECT_EQ(floor.admit(std::string(), "", take, 1, epoch), Admit::drop);
    EXPECT_FALSE(asked);
    EXPECT_FALSE(floor.holder());
}

TEST(Floor, TakeRules)
{
    struct Case {
        const char* name;
        double holderInputAt; // < 0: no input since the take
        bool holderPrimary;
        bool takerPrimary;
        double now;
        Outcome expected;
    };
    const std::vector<Case> cases {
        { "holder has no input yet", -1, false, false, 5, Outcome::changed },
        { "qa taker against a driving holder", 0, true, false, 9.9, Outcome::refused },
        { "primary against driving primary", 0, true, true, 9.9, Outcome::changed },
        { "qa holder keeps it against primary", 0, false, true, 9.9, Outcome::refused },
        { "stale input", 0, false, false, 10.0, Outcome::changed },
    };
    for (const auto& c : cases) {
        Floor floor;
        ASSERT_EQ(floor.handle("h", "H", "take", 0, 1, c.holderPrimary), Outcome::changed);
        if (c.holderInputAt >= 0)
            floor.admit("h", "H", no, c.holderInputAt, epoch);
        EXPECT_EQ(floor.handle("t", "T", "take", c.now, 2, c.takerPrimary), c.expected) << c.name;
    }
    Floor floor;
    floor.handle("h", "H", "take", 0, 1, true);
    EXPECT_EQ(floor.handle("h", "H", "take", 0, 1, true), Outcome::unchanged);
    EXPECT_EQ(floor.handle("x", "X", "release", 0, 1, true), Outcome::unchanged);
    EXPECT_EQ(floor.holder(), "h");
    EXPECT_EQ(floor.handle("x", "X", "hello", 0, 1, true), Outcome::unchanged);
    EXPECT_EQ(floor.onDisconnect("x"), Outcome::unchanged);
    EXPECT_EQ(floor.onDisconnect("h"), Outcome::changed);
    EXPECT_EQ(floor.stateJSON(), R"({"t":"floor","holder":null})");
}

TEST(Floor, FollowLeaseLeavesADrivingQaHolder)
{
    Floor floor;
    floor.handle("qa-1", "Q", "take", 0, 1, false);
    floor.admit("qa-1", "Q", no, 1, epoch);
    EXPECT_FALSE(floor.followLease("web-viewer", "W", 5, 2));
    EXPECT_TRUE(floor.followLease("web-viewer", "W", 11, 2));
    EXPECT_EQ(floor.holder(), "web-viewer");
}

TEST(Floor, ParseAndEffectiveAction)
{
    EXPECT_EQ(Floor::parseAction(R"({"t":"floor","a":"take"})"), "take");
    EXPECT_EQ(Floor::parseAction(R"({"t":"floor"})"), "");
    EXPECT_EQ(Floor::parseAction(R"({"t":"quality","x":"floor"})"), std::nullopt);
    EXPECT_EQ(Floor::parseAction(R"({"t": "floor" )"), std::nullopt);
    EXPECT_EQ(Floor::parseAction(R"({"t":"floor","a":3})"), std::nullopt);
    EXPECT_EQ(Floor::parseAction(QByteArray("{\"t\":\"floor\",\"a\":\"\xff\"}")), std::nullopt);
    const QByteArray hello = R"({"t":"floor","a":"take","hello":true})";
    EXPECT_EQ(Floor::effectiveAction("take", hello, 2), "status");
    EXPECT_EQ(Floor::effectiveAction("take", hello, 1), "take");
    EXPECT_EQ(Floor::effectiveAction("take", R"({"hello":"yes"})", 3), "take");
    EXPECT_EQ(Floor::gatedVerbs().size(), 22u);
}

TEST(FloorRefusalLatch, TellsOncePerSenderClassAndHolder)
{
    FloorRefusalLatch latch;
    EXPECT_TRUE(latch.shouldTell("b", "input", "a"));
    EXPECT_FALSE(latch.shouldTell("b", "input", "a"));
    EXPECT_TRUE(latch.shouldTell("b", "quality", "a"));
    EXPECT_FALSE(latch.shouldTell("b", "curtain", "a"));
    EXPECT_TRUE(latch.shouldTell("b", "input", "c"));
    latch.admitted("b");
    EXPECT_TRUE(latch.shouldTell("b", "input", "c"));
    latch.left("b");
    EXPECT_TRUE(latch.shouldTell("b", "input", "c"));
    EXPECT_TRUE(latch.shouldTell("b", "fitScreen", "c"));
    EXPECT_TRUE(latch.shouldTell("b", "fitScreen", "c"));
}

TEST(Occupants, JsonStrEscapesControlsQuotesAndBackslashes)
{
    EXPECT_EQ(
        Occupants::jsonStr("a\"b\\c\t\n\r\x01\x1f\x7f é"), "\"a\\\"b\\\\c\\t\\n\\r\\u0001\\u001f\x7f é\"");
    Floor floor;
    floor.handle("x\"y", "N\x02", "take", 0, 5, true);
    EXPECT_EQ(floor.stateJSON(), R"({"t":"floor","holder":"x\"y","name":"N\u0002","since":5})");
}

} // namespace
} // namespace kovra
