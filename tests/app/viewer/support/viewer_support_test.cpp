// The viewer's shared facilities: checked JSON reads, the injectable clock, in-process notices and
// watched values.
#include "app/shell/notification_center.h"
#include "app/viewer/support/json_fields.h"
#include "app/viewer/support/published.h"
#include "app/viewer/support/viewer_clock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace kovra {
namespace {

using nlohmann::json;

TEST(CheckedJsonFields, NumbersThatDoNotFitReadAsAbsent)
{
    struct Case {
        json value;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        { 30, 30 },
        { -7, -7 },
        { 30.9, 30 }, // truncated toward zero
        { -30.9, -30 },
        { 9.3e18, std::nullopt }, // past INT64_MAX
        { -9.3e18, std::nullopt },
        { std::numeric_limits<std::uint64_t>::max(), std::nullopt },
        { std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max() },
        { "30", std::nullopt },
        { true, std::nullopt },
        { nullptr, std::nullopt },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_fields::checkedInt(c.value), c.expected) << c.value.dump();
        EXPECT_EQ(json_fields::intField(json { { "n", c.value } }, "n"), c.expected) << c.value.dump();
    }
    EXPECT_EQ(json_fields::checkedInt(std::nan("")), std::nullopt);
    EXPECT_EQ(json_fields::checkedInt(INFINITY), std::nullopt);
    EXPECT_EQ(json_fields::checkedInt(9223372036854775808.0), std::nullopt); // exactly 2^63
    EXPECT_EQ(json_fields::checkedInt(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
}

TEST(CheckedJsonFields, MembersOfTheWrongTypeOrNotAnObjectReadAsAbsent)
{
    const json o = { { "s", "x" }, { "n", 2.5 }, { "b", true }, { "i", 42 } };
    EXPECT_EQ(json_fields::stringField(o, "s"), "x");
    EXPECT_EQ(json_fields::stringField(o, "n"), std::nullopt);
    EXPECT_EQ(json_fields::numberField(o, "n"), 2.5);
    EXPECT_EQ(json_fields::numberField(o, "s"), std::nullopt);
    EXPECT_EQ(json_fields::boolField(o, "b"), true);
    EXPECT_EQ(json_fields::boolField(o, "i"), std::nullopt);
    EXPECT_EQ(json_fields::intFieldIn(o, "i", 0, 41), std::nullopt);
    EXPECT_EQ(json_fields::intFieldIn(o, "i", 42, 42), 42);
    EXPECT_EQ(json_fields::stringField(json::array({ "s" }), "s"), std::nullopt);
    EXPECT_EQ(json_fields::intField(json(5), "i"), std::nullopt);
    EXPECT_EQ(json_fields::numberField(o, "absent"), std::nullopt);
}

TEST(ViewerClock, WallStepsLeaveUptimeAlone)
{
    viewer::ManualClock clock(50.0);
    const auto wall0 = clock.wallNow();
    clock.advance(2.5);
    EXPECT_DOUBLE_EQ(clock.uptime(), 52.5);
    EXPECT_EQ(clock.wallNow() - wall0, std::chrono::milliseconds(2500));
    clock.stepWall(-std::chrono::hours(3));
    EXPECT_DOUBLE_EQ(clock.uptime(), 52.5);

    const auto& real = viewer::Clock::system();
    const double a = real.uptime();
    EXPECT_GE(real.uptime(), a);
}

TEST(NotificationCenter, DeliversByNameAndObjectInOrder)
{
    viewer::NotificationCenter center;
    std::vector<std::string> heard;
    auto any = center.observe("kovra.seatNeverConnected", std::nullopt,
        [&](const viewer::Notification& n) { heard.push_back("any:" + n.object.value_or("-")); });
    auto studio = center.observe("kovra.seatNeverConnected", "Studio", [&](const viewer::Notification& n) {
        heard.push_back("studio:" + n.userInfo.value("deviceId", ""));
    });
    center.post("kovra.seatNeverConnected", "Studio", json { { "deviceId", "kovra-1" } });
    center.post("kovra.seatNeverConnected", "Attic");
    center.post("kovra.network.changed");
    EXPECT_EQ(heard, (std::vector<std::string> { "any:Studio", "studio:kovra-1", "any:Attic" }));

    heard.clear();
    studio.reset();
    center.post("kovra.seatNeverConnected", "Studio");
    EXPECT_EQ(heard, (std::vector<std::string> { "any:Studio" }));
}

TEST(NotificationCenter, AnObserverEndedDuringADeliveryIsNotCalled)
{
    viewer::NotificationCenter center;
    int secondCalls = 0;
    viewer::NotificationCenter::Observation second;
    auto first = center.observe("x", std::nullopt, [&](const viewer::Notification&) { second.reset(); });
    second = center.observe("x", std::nullopt, [&](const viewer::Notification&) { ++secondCalls; });
    center.post("x");
    EXPECT_EQ(secondCalls, 0);
    EXPECT_FALSE(second);
}

TEST(NotificationCenter, PostsFromOtherThreadsArriveOnTheMainThread)
{
    ASSERT_NE(QCoreApplication::instance(), nullptr);
    viewer::NotificationCenter center;
    std::vector<int> order;
    bool onMain = true;
    auto watch = center.observe("kovraRoadStep", std::nullopt, [&](const viewer::Notification& n) {
        onMain = onMain && QThread::currentThread() == QCoreApplication::instance()->thread();
        order.push_back(n.userInfo.value("i", -1));
    });
    std::thread poster([&] {
        for (int i = 0; i < 20; ++i)
            center.post("kovraRoadStep", std::nullopt, json { { "i", i } });
    });
    poster.join();
    EXPECT_TRUE(order.empty()); // queued, not delivered on the posting thread
    QElapsedTimer t;
    t.start();
    while (order.size() < 20 && t.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_TRUE(onMain);
}

TEST(Published, WatchersHearChangesOnlyWhileSubscribed)
{
    viewer::Published<int> value(1);
    std::vector<int> a, b;
    auto subA = value.subscribe([&](const int& v) { a.push_back(v); });
    viewer::Published<int>::Subscription subB;
    subB = value.subscribe([&](const int& v) {
        b.push_back(v);
        subB.reset(); // a watcher may end its own watch while hearing
    });
    value.set(1); // unchanged: nobody hears
    value.set(2);
    value.set(3);
    subA.reset();
    value.set(4);
    EXPECT_EQ(a, (std::vector<int> { 2, 3 }));
    EXPECT_EQ(b, (std::vector<int> { 2 }));
    EXPECT_EQ(value.get(), 4);
}

TEST(JsonEscapedTest, MakesAValidStringBody)
{
    const std::string name = "Ann's \"Mac\"\nwith\ttab\\ é/\x01";
    const std::string escaped = json_fields::jsonEscaped(name);
    EXPECT_EQ(escaped, "Ann's \\\"Mac\\\"\\nwith\\ttab\\\\ é/\\u0001");
    EXPECT_EQ(nlohmann::json::parse("\"" + escaped + "\"").get<std::string>(), name);
}

} // namespace
} // namespace kovra
