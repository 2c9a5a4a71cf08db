#include "parlane/support/client_utilities.h"
#include "parlane/support/darwin_notification.h"
#include "parlane/support/object_runtime_helpers.h"
#include "parlane/support/value_or_absent.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

using namespace parlane;

TEST(ClientUtilitiesTest, AttributesDiff)
{
    const struct {
        const char* name;
        AttributeMap oldValues;
        AttributeMap newValues;
        AttributeMap expected;
    } cases[] = {
        { "equal", { { "a", "1" }, { "b", "2" } }, { { "a", "1" }, { "b", "2" } }, {} },
        { "both empty", {}, {}, {} },
        { "from empty", {}, { { "a", "1" } }, { { "a", "1" } } },
        { "all removed", { { "a", "1" }, { "b", "2" } }, {}, { { "a", "" }, { "b", "" } } },
        { "mixed", { { "keep", "x" }, { "change", "1" }, { "drop", "z" } },
            { { "keep", "x" }, { "change", "2" }, { "add", "n" } },
            { { "change", "2" }, { "drop", "" }, { "add", "n" } } },
        { "changed to empty", { { "a", "1" } }, { { "a", "" } }, { { "a", "" } } },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(computeAttributesDiff(c.oldValues, c.newValues), c.expected) << c.name;
    }
}

TEST(ClientUtilitiesTest, FormatsBitRates)
{
    const struct {
        std::uint64_t bps;
        const char* expected;
    } cases[] = {
        { 0, "0.0bps" },
        { 999, "999.0bps" },
        { 1000, "1000.0bps" },
        { 1001, "1.0Kbps" },
        { 1500, "1.5Kbps" },
        { 1234567, "1.23Mbps" },
        { 1005000, "1.0Mbps" }, // 1.005 * 100 is just below 100.5
        { 2500000, "2.5Mbps" },
        { 1000000, "1000.0Kbps" },
        { 999999999999ULL, "1000.0Gbps" }, // rounding after the last division
        { std::numeric_limits<std::uint64_t>::max(), "18.45Ebps" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format(c.bps), c.expected) << c.bps;
    }
    EXPECT_EQ(shortestDecimal(0.5), "0.5");
    EXPECT_EQ(shortestDecimal(2.0), "2.0");
    EXPECT_EQ(shortestDecimal(-0.3), "-0.3");
}

TEST(ClientUtilitiesTest, ValueOrAbsentKeepsOrReplaces)
{
    EXPECT_EQ(ValueOrAbsent<int>::absent().valueOr(7), 7);
    EXPECT_EQ(ValueOrAbsent<int>::value(3).valueOr(7), 3);
    EXPECT_TRUE(ValueOrAbsent<std::string>().isAbsent());
    // A value that happens to equal the default is still a value.
    EXPECT_EQ(ValueOrAbsent<std::string>::value("").valueOr("old"), "");
    EXPECT_NE(ValueOrAbsent<int>::value(0), ValueOrAbsent<int>::absent());
}

TEST(ClientUtilitiesTest, DarwinNotificationNames)
{
    for (auto n : { DarwinNotification::broadcastStarted, DarwinNotification::broadcastStopped,
             DarwinNotification::broadcastRequestStop }) {
        EXPECT_EQ(darwinNotificationFrom(toString(n)), n);
    }
    EXPECT_EQ(toString(DarwinNotification::broadcastRequestStop), "iOS_BroadcastRequestStop");
    for (const char* text : { "", "iOS_broadcastStarted", "broadcastStarted", "iOS_BroadcastStarted " }) {
        EXPECT_EQ(darwinNotificationFrom(text), std::nullopt) << text;
    }
}

TEST(ClientUtilitiesTest, DarwinNotificationSubscriptionsDeliverUntilCancelled)
{
    auto center = DarwinNotificationCenter::create();
    int started = 0;
    int stopped = 0;
    auto startedSub = center->subscribe(DarwinNotification::broadcastStarted, [&] { ++started; });
    auto stoppedSub = center->subscribe(DarwinNotification::broadcastStopped, [&] { ++stopped; });
    center->post(DarwinNotification::broadcastStarted);
    center->post(DarwinNotification::broadcastStarted);
    EXPECT_EQ(started, 2);
    EXPECT_EQ(stopped, 0);
    startedSub->cancel();
    startedSub->cancel(); // second cancel does nothing
    center->post(DarwinNotification::broadcastStarted);
    EXPECT_EQ(started, 2);
    stoppedSub.reset(); // destroying cancels too
    center->post(DarwinNotification::broadcastStopped);
    EXPECT_EQ(stopped, 0);
    // A subscription that outlives its centre cancels harmlessly.
    auto orphan = center->subscribe(DarwinNotification::broadcastRequestStop, [] {});
    center.reset();
    orphan->cancel();
}

TEST(ClientUtilitiesTest, CatchExceptionTurnsThrowsIntoErrors)
{
    std::optional<ObjectRuntimeError> error;
    EXPECT_TRUE(ObjectRuntimeHelpers::catchException([] {}, &error));
    EXPECT_FALSE(error.has_value());

    EXPECT_FALSE(
        ObjectRuntimeHelpers::catchException([] { throw std::invalid_argument("bad size"); }, &error));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain, "std::invalid_argument");
    EXPECT_EQ(error->code, 0);
    EXPECT_EQ(error->userInfo, "bad size");

    EXPECT_FALSE(ObjectRuntimeHelpers::catchException([] { throw 42; }, &error));
    EXPECT_EQ(error->domain, "int");
    EXPECT_FALSE(ObjectRuntimeHelpers::catchException([] { throw 1.0; }, nullptr));
}
