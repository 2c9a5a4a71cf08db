// Which stored push tokens may be used: the room binding, the 30-day window and the reasons the
// log names.
#include "engine/agent/push_sender.h"
#include "engine/agent/push_tenancy.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(PushTenancy, TheFirstRuleThatAppliesDecides)
{
    const double now = 1'800'000'000;
    const auto ago = [&](double s) { return PushTenancy::isoTime(now - s); };
    using V = PushTenancy::Verdict;
    struct Case {
        PushRecord record;
        std::string hostRoom;
        V verdict;
    };
    const Case cases[] = {
        { { { "room", "a" }, { "seen", ago(10) } }, "a", V::allow },
        { { { "room", "a" }, { "seen", ago(10) } }, "", V::refuseUnbound },
        { {}, "a", V::refuseUnbound },
        { { { "seen", ago(10) } }, "a", V::refuseUnbound },
        { { { "room", "" } }, "a", V::refuseUnbound },
        { { { "room", "b" }, { "seen", ago(10) } }, "a", V::refuseForeignRoom },
        { { { "room", "b" }, { "seen", ago(40 * 86400.0) } }, "a", V::refuseForeignRoom },
        { { { "room", "a" }, { "seen", ago(2'592'000) } }, "a", V::allow }, // exactly 30 days
        { { { "room", "a" }, { "seen", ago(2'592'001) } }, "a", V::refuseStale },
        { { { "room", "a" }, { "seen", ago(31 * 86400.0) } }, "a", V::refuseStale },
        { { { "room", "a" }, { "seen", "2024-02-30T99:00:00Z" } }, "a", V::allow },
        { { { "room", "a" }, { "seen", "not a date" } }, "a", V::allow },
        { { { "room", "a" } }, "a", V::allow },
    };
    for (const auto& c : cases)
        EXPECT_EQ(PushTenancy::check(c.record, c.hostRoom, now), c.verdict)
            << (c.record.contains("seen") ? c.record.at("seen") : "-");
    EXPECT_EQ(PushTenancy::reason(V::refuseStale), "not seen in 30 days");
    EXPECT_EQ(PushTenancy::reason(V::refuseForeignRoom), "bound to another computer's room");
    EXPECT_EQ(
        PushTenancy::reason(V::refuseUnbound), "no room binding (pre-tenancy token; re-register to restore)");
    EXPECT_EQ(PushTenancy::parseIsoTime("2027-01-15T08:00:00+01:00"),
        PushTenancy::parseIsoTime("2027-01-15T07:00:00Z"));
    EXPECT_EQ(PushTenancy::isoTime(1'800'000'000), "2027-01-15T08:00:00Z");
    const PushTokens tokens { { "x", { { "room", "a" } } }, { "y", { { "room", "b" } } } };
    EXPECT_EQ(PushTenancy::eligible(tokens, "a", now).size(), 1u);
}

TEST(PushTenancy, TopicsAreKnownOnesOrTheDefault)
{
    EXPECT_EQ(
        PushSender::apnsTopic(std::string("com.ostrel.kovradesktop.ios"), "com.morvith.kovramymac", "alert"),
        "com.ostrel.kovradesktop.ios");
    EXPECT_EQ(PushSender::apnsTopic(std::string("com.evil"), "com.morvith.kovramymac", "liveactivity"),
        "com.morvith.kovramymac.push-type.liveactivity");
    EXPECT_EQ(PushSender::apnsTopic(std::nullopt, "b", "alert"), "b");
    EXPECT_TRUE(PushSender::isPushToken(std::string(64, 'a')));
    EXPECT_FALSE(PushSender::isPushToken("abc/../def0"));
    EXPECT_FALSE(PushSender::isPushToken("abc"));
}

} // namespace
} // namespace kovra
