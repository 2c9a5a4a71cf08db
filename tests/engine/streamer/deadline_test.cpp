#include "engine/streamer/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace kovra;
using namespace std::chrono_literals;

TEST(Deadline, ReturnsTheResultOrTheOperationsOwnError)
{
    EXPECT_EQ(Deadline::run<int>("quick", 5.0, [](std::stop_token) { return 7; }), 7);
    EXPECT_THROW(
        Deadline::run<int>("fails", 5.0, [](std::stop_token) -> int { throw std::logic_error("own"); }),
        std::logic_error);
    EXPECT_NO_THROW(Deadline::run<void>("void", 5.0, [](std::stop_token) {}));
}

TEST(Deadline, AHangingOperationTimesOutIsAskedToStopAndItsLateResultIsDropped)
{
    auto sawStop = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const auto start = std::chrono::steady_clock::now();
    try {
        Deadline::run<int>("the capture stream's stop", 0.2, [sawStop, finished](std::stop_token token) {
            for (int i = 0; i < 400 && !token.stop_requested(); ++i) // bounded: at most 4 s
                std::this_thread::sleep_for(10ms);
            *sawStop = token.stop_requested();
            *finished = true;
            return 1;
        });
        FAIL() << "no timeout";
    } catch (const Deadline::Exceeded& error) {
        EXPECT_EQ(error.description(), "the capture stream's stop did not return within 0.2s");
        EXPECT_DOUBLE_EQ(error.seconds(), 0.2);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    for (int i = 0; i < 400 && !*finished; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(*sawStop);
}

TEST(Deadline, LimitTextAndNonPositiveLimits)
{
    EXPECT_EQ(Deadline::Exceeded("x", 5).description(), "x did not return within 5.0s");
    EXPECT_EQ(Deadline::Exceeded("x", 2.5).description(), "x did not return within 2.5s");
    EXPECT_EQ(Deadline::Exceeded("x", 3.0).description(), "x did not return within 3.0s");
    EXPECT_THROW(Deadline::run<int>("never", -1.0,
                     [](std::stop_token token) {
                         for (int i = 0; i < 200 && !token.stop_requested(); ++i)
                             std::this_thread::sleep_for(10ms);
                         return 0;
                     }),
        Deadline::Exceeded);
}
