// The process-wide fit state: the serial display-operation chain with its bound, the holder of a
// shaped screen and the seat-move holds.
#include "engine/admission/mac_seat_registry.h"
#include "engine/displays/fit_state.h"
#include "parlane/support/task_helpers.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace std::chrono_literals;

namespace kovra {
namespace {

// An operation that never ends is cut at the bound with a line; the operations behind it still
// run, in order, and one that fails does not stop them either.
TEST(FitState, AHungOperationIsCutAtItsBoundAndTheNextStillRuns)
{
    FitState state;
    state.setOperationBound(300ms);
    std::mutex m;
    std::vector<std::string> lines, ran;
    state.setLog([&](const std::string& line) {
        std::lock_guard g(m);
        lines.push_back(line);
    });
    auto note = [&](std::string what) {
        std::lock_guard g(m);
        ran.push_back(std::move(what));
    };
    const auto neverAnswers = parlane::CancelToken::create();
    state.displayOp(
        [&]() -> QCoro::Task<void> {
            note("hung started");
            co_await parlane::taskSleep(3600, neverAnswers); // a display switch that never answers
            note("hung ended");
        },
        "fit build");
    state.displayOp([&]() -> QCoro::Task<void> {
        note("failing");
        throw std::runtime_error("provider gone");
        co_return;
    });
    state.displayOp([&]() -> QCoro::Task<void> {
        note("next build");
        co_return;
    });
    test::await(state.idle(), 10s);
    neverAnswers.cancel(); // the hung one ends with the test
    test::drainEvents();
    std::lock_guard g(m);
    EXPECT_EQ(ran, (std::vector<std::string> { "hung started", "failing", "next build" }));
    ASSERT_EQ(lines.size(), 1u) << "only the hung one is logged";
    EXPECT_NE(lines[0].find("fit build still running after"), std::string::npos) << lines[0];
    EXPECT_EQ(state.operationBound(), 300ms);
    EXPECT_EQ(FitState::shared().operationBound(), 60s) << "the running host's bound";
}

// A build waits for a viewer the host is removing; with nobody on the way out it goes at once and
// says nothing.
TEST(FitState, ABuildWaitsForDeparturesAndSaysNothingWhenNonePend)
{
    std::vector<std::string> lines;
    const auto log = [&](const std::string& line) { lines.push_back(line); };
    test::await(FitState::awaitDepartures([] { return false; }, log), 5s);
    EXPECT_TRUE(lines.empty());

    const auto until = std::chrono::steady_clock::now() + 600ms;
    FitState state;
    bool built = false;
    state.displayOpAfterDepartures([&] { return std::chrono::steady_clock::now() < until; },
        [&]() -> QCoro::Task<void> {
            built = std::chrono::steady_clock::now() >= until;
            co_return;
        },
        log);
    ASSERT_TRUE(test::pumpUntil([&] { return lines.size() == 2; }, 10s));
    test::await(state.idle(), 5s);
    EXPECT_TRUE(built) << "the build ran after the viewer left";
    EXPECT_EQ(
        lines[0], "fitScreen: waiting up to 15s for a viewer this Mac is removing to leave before building");
    EXPECT_EQ(lines[1], "fitScreen: done waiting (it left)");
}

TEST(FitState, TheHolderIsFoundForAnySeatOfItsDevice)
{
    FitState screens;
    MacSeatRegistry seats;
    EXPECT_EQ(screens.holderForDeviceOf("ios-viewer-x", seats), std::nullopt) << "nobody holds the screen";
    int leg = 0;
    ASSERT_TRUE(screens.adopt(&leg, "lan", ViewerDisplay::Plan { 1000, 800, true, 60, 1.0, {} },
        "ios-viewer-x-3f2a", [](const std::string&) {}));
    const auto held = screens.holderForDeviceOf("ios-viewer-x-9c1b", seats);
    ASSERT_TRUE(held) << "another join tag of the same device";
    EXPECT_EQ(held->leg, &leg);
    EXPECT_EQ(screens.holderForDeviceOf("ios-viewer-y", seats), std::nullopt);
    screens.release(&leg, "test", [](const std::string&) {});
}

// Of a claim, an expiry and a release of one seat-move hold, only the first succeeds.
TEST(FitState, ASeatMoveHoldEndsOnceByClaimExpiryOrRelease)
{
    const auto quiet = [](const std::string&) {};
    const ViewerDisplay::Plan plan { 2560, 1600, true, 60, 2.0, {} };
    enum class End { claim, expire, release };
    struct Case {
        const char* what;
        End first;
        End second;
    };
    for (const Case& c : std::vector<Case> {
             { "claimed, then the expiry comes", End::claim, End::expire },
             { "expired, then a late claim", End::expire, End::claim },
             { "released, then a claim", End::release, End::claim },
             { "released, then the expiry", End::release, End::expire },
         }) {
        SCOPED_TRACE(c.what);
        FitState screens;
        int leg = 0;
        ASSERT_TRUE(screens.adopt(&leg, "lan", plan, "mac-viewer-aa-1", quiet));
        EXPECT_EQ(screens.holdForSeatMove("mac-viewer-bb-1"), std::nullopt) << "not the owner";
        const auto generation = screens.holdForSeatMove("mac-viewer-aa-1");
        ASSERT_TRUE(generation);
        EXPECT_EQ(screens.holdForSeatMove("mac-viewer-aa-1"), std::nullopt) << "one hold at a time";
        EXPECT_EQ(screens.transit()->owner, "mac-viewer-aa-1");
        EXPECT_EQ(screens.claimTransit("mac-viewer-aa-2", *generation + 1), std::nullopt)
            << "stale generation";
        const auto end = [&](End how) {
            switch (how) {
            case End::claim:
                return screens.claimTransit("mac-viewer-aa-2", *generation).has_value();
            case End::expire:
                return screens.expireTransit(*generation);
            case End::release:
                return screens.release(&leg, "test", quiet);
            }
            return false;
        };
        EXPECT_TRUE(end(c.first));
        EXPECT_FALSE(end(c.second));
        EXPECT_EQ(screens.transit(), std::nullopt);
        const auto held = screens.holder();
        EXPECT_EQ(held.has_value(), c.first != End::release);
        if (held) {
            EXPECT_EQ(held->owner, c.first == End::claim ? "mac-viewer-aa-2" : "mac-viewer-aa-1");
        }
        screens.release(&leg, "test", quiet);
    }
}

} // namespace
} // namespace kovra
