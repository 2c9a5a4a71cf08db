#include "parlane/support/async_stream.h"
#include "support/async_wait.h"

#include <QObject>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace parlane;

namespace {
struct Target {
    std::vector<int> elements;
    std::vector<std::string> failures;
};

AnyTaskCancellable subscribeTarget(AsyncStream<int> stream, const std::shared_ptr<Target>& target)
{
    return subscribe<AsyncStream<int>, Target, int>(
        stream, target,
        [](std::shared_ptr<Target> t, int value) -> QCoro::Task<void> {
            t->elements.push_back(value);
            co_return;
        },
        [](std::shared_ptr<Target> t, std::exception_ptr error) -> QCoro::Task<void> {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                t->failures.push_back(e.what());
            }
            co_return;
        });
}
} // namespace

TEST(AsyncStreamTest, SubscriptionDeliversInOrderAndReportsFailureOnce)
{
    AsyncStream<int> stream;
    auto target = std::make_shared<Target>();
    auto handle = subscribeTarget(stream, target);
    stream.yield(1);
    stream.yield(2);
    ASSERT_TRUE(test::pumpUntil([&] { return target->elements.size() == 2; }));
    stream.yield(3);
    stream.fail(std::make_exception_ptr(std::runtime_error("socket closed")));
    ASSERT_TRUE(test::pumpUntil([&] { return !target->failures.empty(); }));
    test::drainEvents();
    EXPECT_EQ(target->elements, std::vector<int>({ 1, 2, 3 }));
    EXPECT_EQ(target->failures, std::vector<std::string>({ "socket closed" }));
}

TEST(AsyncStreamTest, TargetDestructionOrCancellationEndsTheSubscription)
{
    AsyncStream<int> first;
    auto target = std::make_shared<Target>();
    std::weak_ptr<Target> watch = target;
    auto handle = subscribeTarget(first, target);
    test::drainEvents();
    target.reset();
    EXPECT_TRUE(watch.expired()); // not kept alive while idle
    bool terminated = false;
    first.onTermination([&] { terminated = true; });
    first.yield(1);
    test::drainEvents();
    EXPECT_FALSE(terminated); // the subscription stopped; the producer decides when to end

    AsyncStream<int> second;
    auto kept = std::make_shared<Target>();
    auto cancelled = subscribeTarget(second, kept);
    test::drainEvents();
    cancelled.cancel();
    test::drainEvents();
    second.yield(5);
    second.fail(std::make_exception_ptr(std::runtime_error("late")));
    test::drainEvents();
    EXPECT_TRUE(kept->elements.empty());
    EXPECT_TRUE(kept->failures.empty());
}

TEST(AsyncStreamTest, ChangesFollowSignalsUntilTerminated)
{
    QObject object;
    auto stream = changes(&object, &QObject::objectNameChanged);
    object.setObjectName("a");
    object.setObjectName("b");
    int received = 0;
    for (int i = 0; i < 2; ++i)
        received += test::waitFor(stream.next()).has_value() ? 1 : 0;
    EXPECT_EQ(received, 2);
    stream.terminate();
    object.setObjectName("c");
    EXPECT_EQ(test::waitFor(stream.next()), std::nullopt);
}

TEST(AsyncStreamTest, SubscriptionStateCarriesFromElementToElementAndToTheFailure)
{
    // Each subscription keeps its own running total; the target records what it saw.
    struct Totals {
        int sum = 0;
        int count = 0;
    };
    auto subscribeTotals = [](AsyncStream<int> stream, const std::shared_ptr<Target>& target) {
        return subscribe<AsyncStream<int>, Target, int, Totals>(
            stream, target, Totals {},
            [](std::shared_ptr<Target> t, int value, Totals& totals) -> QCoro::Task<void> {
                totals.sum += value;
                ++totals.count;
                t->elements.push_back(totals.sum);
                co_return;
            },
            [](std::shared_ptr<Target> t, std::exception_ptr, Totals& totals) -> QCoro::Task<void> {
                t->failures.push_back("after " + std::to_string(totals.count));
                co_return;
            });
    };
    AsyncStream<int> first, second;
    auto a = std::make_shared<Target>(), b = std::make_shared<Target>();
    auto handleA = subscribeTotals(first, a);
    auto handleB = subscribeTotals(second, b);
    for (int value : { 1, 2, 3 })
        first.yield(value);
    second.yield(10);
    first.fail(std::make_exception_ptr(std::runtime_error("closed")));
    second.finish();
    ASSERT_TRUE(test::pumpUntil([&] { return !a->failures.empty() && b->elements.size() == 1; }));
    test::drainEvents();
    EXPECT_EQ(a->elements, std::vector<int>({ 1, 3, 6 }));
    EXPECT_EQ(a->failures, std::vector<std::string>({ "after 3" }));
    EXPECT_EQ(b->elements, std::vector<int>({ 10 }));
    EXPECT_TRUE(b->failures.empty()); // a finished sequence is no failure
}
