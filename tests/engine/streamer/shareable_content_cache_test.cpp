// The shareable-content cache: one fetch shared by concurrent callers, reuse within its age,
// invalidation, failures, the bounded retry read, the test gate and the fetch time limit.
#include "engine/streamer/blocking_call.h"
#include "engine/streamer/screen_capture_kit_gate.h"
#include "engine/streamer/shareable_content_cache.h"
#include "platform/sim/sim_screen_capture.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>

using namespace kovra;
using kovra::test::await;
using kovra::test::pumpUntil;

namespace {

using Clock = std::chrono::steady_clock;

// A fetch that the test completes by hand, counting its calls, on a cache with a manual clock.
struct ManualFetch {
    int calls = 0;
    std::optional<parlane::Continuation<int>> pending;
    Clock::time_point now = Clock::time_point() + std::chrono::hours(1);

    std::shared_ptr<CoalescingCache<int>> cache(double maxAgeSeconds = 0.75)
    {
        return std::make_shared<CoalescingCache<int>>(
            std::chrono::duration<double>(maxAgeSeconds),
            [this]() -> QCoro::Task<int> {
                ++calls;
                auto begin = [this](parlane::Continuation<int> c) { pending = c; };
                auto waiting = parlane::withContinuation<int>(std::move(begin));
                co_return co_await waiting;
            },
            [this] { return now; });
    }
    void advance(double seconds)
    {
        now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }
    void finish(int value)
    {
        ASSERT_TRUE(pumpUntil([this] { return pending.has_value(); }));
        auto c = *pending;
        pending.reset();
        c.resume(value);
    }
    void fail()
    {
        ASSERT_TRUE(pumpUntil([this] { return pending.has_value(); }));
        auto c = *pending;
        pending.reset();
        c.resumeThrowing(std::make_exception_ptr(std::runtime_error("fetch failed")));
    }
};

// Runs `task` in the background and records its outcome.
template <typename T> struct Outcome {
    bool done = false;
    std::optional<T> value;
    std::string error;
};
template <typename T> std::shared_ptr<Outcome<T>> launch(QCoro::Task<T> task)
{
    auto out = std::make_shared<Outcome<T>>();
    [](QCoro::Task<T> t, std::shared_ptr<Outcome<T>> o) -> QCoro::Task<void> {
        try {
            o->value = co_await t;
        } catch (const std::exception& e) {
            o->error = e.what();
        }
        o->done = true;
    }(std::move(task), out);
    return out;
}

} // namespace

TEST(CoalescingCacheTest, ConcurrentCallersShareOneFetch)
{
    ManualFetch fetch;
    auto cache = fetch.cache();
    auto a = launch(cache->current());
    auto b = launch(cache->current());
    fetch.finish(7);
    ASSERT_TRUE(pumpUntil([&] { return a->done && b->done; }));
    EXPECT_EQ(a->value, 7);
    EXPECT_EQ(b->value, 7);
    EXPECT_EQ(fetch.calls, 1);
    EXPECT_EQ(cache->fetchCount(), 1);
}

TEST(CoalescingCacheTest, ValueIsReusedStrictlyWithinItsAgeCountedFromTheFetchEnd)
{
    struct Case {
        double fetchTook;
        double askedAfter;
        bool fetchesAgain;
    };
    const Case cases[] = { { 0, 0.5, false }, { 0, 0.75, true }, { 0, 0.8, true }, { 5.0, 0.7, false } };
    for (const Case& c : cases) {
        ManualFetch fetch;
        auto cache = fetch.cache();
        auto first = launch(cache->current());
        fetch.advance(c.fetchTook);
        fetch.finish(1);
        ASSERT_TRUE(pumpUntil([&] { return first->done; }));
        fetch.advance(c.askedAfter);
        auto second = launch(cache->current());
        if (c.fetchesAgain) {
            fetch.finish(2);
        }
        ASSERT_TRUE(pumpUntil([&] { return second->done; }));
        EXPECT_EQ(second->value, c.fetchesAgain ? 2 : 1) << "asked " << c.askedAfter << " s after";
        EXPECT_EQ(cache->fetchCount(), c.fetchesAgain ? 2 : 1);
    }
}

TEST(CoalescingCacheTest, InvalidateForgetsTheValueButJoinsARunningFetch)
{
    ManualFetch fetch;
    auto cache = fetch.cache();
    auto first = launch(cache->current());
    cache->invalidate(); // while fetching
    auto joiner = launch(cache->current());
    fetch.finish(3);
    ASSERT_TRUE(pumpUntil([&] { return first->done && joiner->done; }));
    EXPECT_EQ(joiner->value, 3);
    EXPECT_EQ(cache->fetchCount(), 1);
    EXPECT_EQ(await(cache->current()), 3); // stored as fresh

    cache->invalidate();
    auto after = launch(cache->current());
    fetch.finish(4);
    ASSERT_TRUE(pumpUntil([&] { return after->done; }));
    EXPECT_EQ(after->value, 4);
    EXPECT_EQ(cache->fetchCount(), 2);
}

TEST(CoalescingCacheTest, AFailedFetchReachesEveryWaiterAndTheNextCallFetchesAgain)
{
    ManualFetch fetch;
    auto cache = fetch.cache();
    auto first = launch(cache->current());
    fetch.finish(5);
    ASSERT_TRUE(pumpUntil([&] { return first->done; }));
    fetch.advance(1.0); // stale

    auto a = launch(cache->current());
    auto b = launch(cache->current());
    fetch.fail();
    ASSERT_TRUE(pumpUntil([&] { return a->done && b->done; }));
    EXPECT_EQ(a->error, "fetch failed");
    EXPECT_EQ(b->error, "fetch failed");

    auto c = launch(cache->current());
    fetch.finish(6);
    ASSERT_TRUE(pumpUntil([&] { return c->done; }));
    EXPECT_EQ(c->value, 6);
    EXPECT_EQ(cache->fetchCount(), 3);
}

TEST(CoalescingCacheTest, RetryReadCountsReadsAndPauses)
{
    struct Case {
        int attempts;
        int foundAt; // read number that finds it; 0: never
        int reads;
        int pauses;
        bool found;
    };
    const Case cases[]
        = { { 0, 0, 1, 0, false }, { 1, 0, 1, 0, false }, { 3, 0, 3, 2, false }, { 5, 2, 2, 1, true } };
    for (const Case& c : cases) {
        int reads = 0;
        CoalescingCache<int> cache(
            std::chrono::seconds(10), [&reads]() -> QCoro::Task<int> { co_return ++reads; });
        int pauses = 0;
        auto sleep = [&pauses](double seconds, parlane::CancelToken) -> QCoro::Task<void> {
            EXPECT_EQ(seconds, 0.25);
            ++pauses;
            co_return;
        };
        const int foundAt = c.foundAt;
        const auto [value, found]
            = await(cache.current([foundAt](const int& v) { return v == foundAt; }, c.attempts, 0.25, sleep));
        EXPECT_EQ(reads, c.reads) << "attempts " << c.attempts;
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(value, c.reads);
    }
}

TEST(ShareableContentCacheTest, UnderTestEveryFetchIsRefusedAndRecorded)
{
    int systemCalls = 0;
    auto fetch = ShareableContentCache::gated(true, [&]() -> QCoro::Task<platform::ShareableContentPtr> {
        ++systemCalls;
        co_return platform::ShareableContentPtr();
    });
    const size_t before = ScreenCaptureKitGate::refusals().size();
    for (int i = 0; i < 2; ++i) {
        EXPECT_THROW(await(fetch()), ScreenCaptureKitGate::RefusedUnderTest);
    }
    const auto refusals = ScreenCaptureKitGate::refusals();
    ASSERT_EQ(refusals.size(), before + 2);
    EXPECT_EQ(refusals.back(), "the X screen list");
    EXPECT_EQ(systemCalls, 0);
}

// A capture facility whose listing hangs until released (a stuck display server).
class HangingListing : public platform::SimScreenCapture {
public:
    platform::ShareableContentPtr shareableContent(bool a, bool b) override
    {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return released_; });
        return SimScreenCapture::shareableContent(a, b);
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
};

TEST(ShareableContentCacheTest, AHungFetchFailsEveryWaiterAtItsLimitAndNothingIsStored)
{
    auto capture = std::make_shared<HangingListing>();
    auto cache = ShareableContentCache::make(capture, std::chrono::milliseconds(750), 0.2);
    auto a = launch(cache->current());
    auto b = launch(cache->current());
    ASSERT_TRUE(pumpUntil([&] { return a->done && b->done; }));
    EXPECT_EQ(a->error, "the X screen list fetch did not return within 0.2s");
    EXPECT_EQ(b->error, a->error);
    EXPECT_EQ(cache->fetchCount(), 1);

    capture->release(); // the late answer is dropped; the next call fetches afresh
    const auto content = await(cache->current());
    ASSERT_TRUE(content);
    EXPECT_EQ(content->displays.size(), 1u);
    EXPECT_EQ(cache->fetchCount(), 2);
}

TEST(ScreenCaptureKitGateTest, SettleRemainingAndNoWaitWithoutASignInRecord)
{
    struct Case {
        double uptime;
        std::optional<double> sinceLogin;
        double remaining;
    };
    const Case cases[] = { { 100, 30, 150 }, { 100, 500, 80 }, { 100, std::nullopt, 80 }, { 400, 200, 0 } };
    for (const Case& c : cases) {
        EXPECT_EQ(ScreenCaptureKitGate::settleRemaining(c.uptime, c.sinceLogin), c.remaining);
    }
    // X11 sessions give no sign-in record: the wait returns at once, even just after boot.
    EXPECT_EQ(ScreenCaptureKitGate::secondsSinceLogin(), std::nullopt);
    await(
        ScreenCaptureKitGate::waitOutLoginSettle("the X screen list fetch", false), std::chrono::seconds(2));
}

TEST(ScreenCaptureKitGateTest, AdmitRefusesOnlyWhenSwitchedToTestProcess)
{
    ScreenCaptureKitGate::setTestProcess(false);
    EXPECT_NO_THROW(ScreenCaptureKitGate::admit("the capture stream (ScreenStreamer)"));
    ScreenCaptureKitGate::setTestProcess(true);
    const size_t before = ScreenCaptureKitGate::refusals().size();
    for (int i = 0; i < 2; ++i) {
        try {
            ScreenCaptureKitGate::admit("the capture stream (ScreenStreamer)");
            ADD_FAILURE() << "admitted under test";
        } catch (const ScreenCaptureKitGate::RefusedUnderTest& refused) {
            EXPECT_EQ(refused.entry(), "the capture stream (ScreenStreamer)");
            EXPECT_EQ(std::string(refused.what())
                          .rfind("screen capture refused in a test process (the capture stream (ScreenStreamer))", 0),
                0u);
        }
    }
    ScreenCaptureKitGate::setTestProcess(false);
    EXPECT_EQ(ScreenCaptureKitGate::refusals().size(), before + 2); // duplicates included
}
