#include "log_capture.h"
#include "parlane/support/async_completer.h"
#include "parlane/support/task_helpers.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace parlane;

namespace {
ParlaneErrorType waitError(AsyncCompleter<int>& completer, std::optional<double> timeout = std::nullopt)
{
    try {
        test::waitFor(completer.wait(timeout));
    } catch (const ParlaneError& error) {
        return error.type();
    }
    ADD_FAILURE() << "wait did not fail";
    return ParlaneErrorType::unknown;
}
} // namespace

TEST(AsyncCompleterTest, ResumeBeforeWaitReturnsAtOnceAndStays)
{
    test::LogCapture::instance().clear();
    AsyncCompleter<int> completer("early", 10);
    completer.resume(4);
    EXPECT_EQ(test::waitFor(completer.wait()), 4);
    EXPECT_EQ(test::waitFor(completer.wait(0.0)), 4);
    EXPECT_TRUE(test::LogCapture::instance().matching(LogLevel::debug, "early").empty());

    // A second resume replaces the stored value and says so.
    completer.resume(5);
    EXPECT_EQ(test::waitFor(completer.wait()), 5);
    EXPECT_EQ(test::LogCapture::instance()
                  .matching(LogLevel::debug, "early already resolved [] with success")
                  .size(),
        1u);
}

// A stored value is handed out as a copy: a later waiter must not find it moved out by an
// earlier one (a room's sid, a device list, a join response).
TEST(AsyncCompleterTest, EveryLaterWaiterGetsTheStoredValue)
{
    AsyncCompleter<std::string> completer("sid", 10);
    completer.resume(std::string(40, 's'));
    for (int wait = 0; wait < 3; ++wait)
        EXPECT_EQ(test::waitFor(completer.wait()), std::string(40, 's')) << "wait " << wait;
}

TEST(AsyncCompleterTest, StoredFailureIsReturnedUntilReset)
{
    test::LogCapture::instance().clear();
    AsyncCompleter<int> completer("failing", 10);
    completer.resumeThrowing(std::make_exception_ptr(ParlaneError(ParlaneErrorType::joinFailure)));
    EXPECT_EQ(waitError(completer), ParlaneErrorType::joinFailure);
    EXPECT_EQ(waitError(completer), ParlaneErrorType::joinFailure);
    EXPECT_EQ(
        test::LogCapture::instance().matching(LogLevel::debug, "failing throwing existing error").size(), 2u);
    completer.reset();
    EXPECT_EQ(waitError(completer, 0.0), ParlaneErrorType::timedOut);
}

TEST(AsyncCompleterTest, WaitersResolvedFromAnotherThreadAndByTimeOut)
{
    AsyncCompleter<int> completer("join", 10);
    auto shortWait = spawn([&](CancelToken) { return completer.wait(0.01); });
    auto longWait = spawn([&](CancelToken) { return completer.wait(5.0); });
    test::pumpUntil([&] { return shortWait.isFinished(); });
    try {
        test::waitFor(shortWait.value());
        FAIL() << "expected a time-out";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::timedOut);
        EXPECT_EQ(error.message(), "join wait timed out");
    }
    EXPECT_FALSE(longWait.isFinished());
    std::thread([&] { completer.resume(9); }).join();
    EXPECT_EQ(test::waitFor(longWait.value()), 9);
}

TEST(AsyncCompleterTest, SubMillisecondTimeOutExpiresAtOnce)
{
    AsyncCompleter<int> completer("tiny", 10);
    EXPECT_EQ(waitError(completer, 0.0004), ParlaneErrorType::timedOut);
}

TEST(AsyncCompleterTest, ResetAndCancellationWakeWaiters)
{
    test::LogCapture::instance().clear();
    AsyncCompleter<int> completer("reset", 10);
    auto first = spawn([&](CancelToken) { return completer.wait(); });
    auto second = spawn([&](CancelToken) { return completer.wait(); });
    test::drainEvents();
    completer.reset(std::make_exception_ptr(std::runtime_error("odd")));
    for (auto* task : { &first, &second }) {
        try {
            test::waitFor(task->value());
            ADD_FAILURE() << "expected a failure";
        } catch (const ParlaneError& error) {
            EXPECT_EQ(error.type(), ParlaneErrorType::unknown);
        }
    }
    EXPECT_EQ(
        test::LogCapture::instance().matching(LogLevel::debug, "Uncategorized error for: odd").size(), 2u);

    // Reset without an error wakes with `cancelled`, and the completer is pending again.
    auto third = spawn([&](CancelToken) { return completer.wait(); });
    test::drainEvents();
    completer.reset();
    EXPECT_THROW(test::waitFor(third.value()), ParlaneError);

    // Cancelling the waiting task fails only that waiter with `cancelled`.
    auto token = CancelToken::create();
    auto cancelled = spawn([&](CancelToken) { return completer.wait(std::nullopt, token); });
    auto kept = spawn([&](CancelToken) { return completer.wait(); });
    test::drainEvents();
    token.cancel();
    try {
        test::waitFor(cancelled.value());
        ADD_FAILURE() << "expected cancellation";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::cancelled);
    }
    completer.resume(1);
    EXPECT_EQ(test::waitFor(kept.value()), 1);
}

TEST(AsyncCompleterTest, DestroyingTheCompleterCancelsWaiters)
{
    auto completer = std::make_unique<AsyncCompleter<int>>("gone", 10);
    auto waiter = spawn([&](CancelToken) { return completer->wait(); });
    test::drainEvents();
    completer.reset();
    try {
        test::waitFor(waiter.value());
        FAIL() << "expected cancellation";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::cancelled);
    }
}

TEST(CompleterMapActorTest, ResumeBeforeWaitAndResetReplacesCompleters)
{
    CompleterMapActor<std::string> map("Participant active");
    map.resume(std::string("ready"), "PA_1");
    auto completer = map.completer("PA_1");
    EXPECT_EQ(completer->label(), "Participant active");
    EXPECT_EQ(test::waitFor(completer->wait()), "ready");
    EXPECT_EQ(map.completer("PA_1"), completer);

    map.reset();
    auto fresh = map.completer("PA_1");
    EXPECT_NE(fresh, completer);
    try {
        test::waitFor(fresh->wait(0.0));
        FAIL() << "a new completer is pending";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::timedOut);
    }
}
