// The process-wide fit state: the serial display-operation chain with its bound, the holder of a
// shaped screen and the seat-move holds.
#include "engine/admission/mac_seat_registry.h"
#include "engine/displays/fit_state.h"
#include "parlane/support/task_helpers.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <algorithm>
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
        lines[0], "fitScreen: waiting up to 15s for a viewer this computer is removing to leave before building");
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

// What a leg is told around the release of its screen, and when.
struct RecordingSide : FitState::LegSide {
    std::vector<std::string> steps;
    std::vector<FitState::Released> told;
    QCoro::Task<void> unwinding(FitState::Released released) override
    {
        steps.push_back(std::string("unwinding with display ") + (ViewerDisplay::activeID() ? "up" : "gone"));
        told.push_back(released);
        co_return;
    }
    QCoro::Task<void> released(FitState::Released released) override
    {
        steps.push_back(std::string("released with display ") + (ViewerDisplay::activeID() ? "up" : "gone"));
        told.push_back(released);
        co_return;
    }
};

// A release on the chain runs the leg's own steps before the display goes and after it is gone;
// a machine whose own screen is a permanent virtual one keeps it, and only a screen other than a
// fit goes back to its own size.
TEST(FitState, AReleaseRunsTheLegsStepsAroundTheDisplay)
{
    struct Case {
        const char* what;
        FitState::Kind kind;
        bool permanent;
        ViewerDisplay::HomeRestore home; // what the provider answers
        ViewerDisplay::HomeRestore told; // what the leg hears
        const char* line;
    };
    using H = ViewerDisplay::HomeRestore;
    for (const Case& c : std::vector<Case> {
             { "a fit on a real screen", FitState::Kind::fit, false, H::unchanged, H::unchanged,
                 "fitScreen: put back the 1600x1000 fit screen of mac-viewer-aa-1 (the viewer left)" },
             { "a fit on the permanent screen", FitState::Kind::fit, true, H::changed, H::unchanged,
                 "kept: it is this computer's permanent screen, nothing was torn down — the viewer left" },
             { "an own screen put back home", FitState::Kind::own, true, H::changed, H::changed, nullptr },
             { "an own screen that stays shaped", FitState::Kind::own, true, H::failed, H::failed,
                 "could NOT be put back at this computer's own size" },
         }) {
        SCOPED_TRACE(c.what);
        FitState screens;
        screens.useDisplays(std::make_shared<platform::SimVirtualDisplays>());
        auto provider = *ViewerDisplay::provider();
        int homes = 0;
        provider.permanent = [&] { return c.permanent; };
        provider.restoreHome = [&] {
            ++homes;
            return c.home;
        };
        ViewerDisplay::setProvider(provider);
        std::vector<std::string> lines;
        const auto log = [&](const std::string& line) { lines.push_back(line); };
        auto side = std::make_shared<RecordingSide>();
        int leg = 0, other = 0;
        ASSERT_TRUE(screens.adopt(&leg, "lan", ViewerDisplay::Plan { 1600, 1000, true, 60, 1.0, {} },
            "mac-viewer-aa-1", log, c.kind, side));
        const uint32_t display = ViewerDisplay::activeID();
        EXPECT_FALSE(test::await(screens.releaseScreen(&other, "not its screen", log), 5s));
        EXPECT_TRUE(side->steps.empty());
        EXPECT_TRUE(test::await(screens.releaseScreen(&leg, "the viewer left", log), 5s));
        EXPECT_EQ(side->steps,
            (std::vector<std::string> { "unwinding with display up", "released with display gone" }));
        ASSERT_EQ(side->told.size(), 2u);
        EXPECT_EQ(side->told[1].displayId, display);
        EXPECT_EQ(side->told[1].reason, "the viewer left");
        EXPECT_EQ(side->told[1].permanent, c.permanent);
        EXPECT_EQ(side->told[1].home, c.told);
        EXPECT_EQ(homes, c.kind == FitState::Kind::fit ? 0 : 1) << "a fit keeps the viewer's shape";
        if (c.line) {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.find(c.line) != std::string::npos;
            })) << testing::PrintToString(lines);
        }
        EXPECT_EQ(screens.holder(), std::nullopt);
        EXPECT_FALSE(test::await(screens.releaseHeld("again", log), 5s)) << "nothing is held any more";
        ViewerDisplay::setProvider(std::nullopt);
    }
}

// The display server goes on moving the other screens for a moment after an extra screen goes: the
// release judges their modes once that has settled, so a mode changed just after the removal is
// put back too (judged at once, it would be missed and stay changed).
TEST(FitState, AReleaseJudgesTheOtherScreensModesOnceTheRemovalHasSettled)
{
    using Mode = platform::ScreenMode;
    const Mode wide { 1, 1920, 1080, 1920, 1080, 60, false };
    const Mode narrow { 2, 1280, 720, 1280, 720, 60, false };
    auto config = std::make_shared<platform::SimDisplayConfiguration>();
    config->setScreens({ { 1, { wide, narrow }, 1, 0, 0, 0, true, 0, true } });
    ViewerDisplay::useConfiguration(config);
    FitState screens;
    screens.useDisplays(std::make_shared<platform::SimVirtualDisplays>());
    auto provider = *ViewerDisplay::provider();
    const auto destroy = provider.destroy;
    // A moment after the display goes, the display server gives the real screen another mode.
    provider.destroy = [&, destroy] {
        destroy();
        QTimer::singleShot(200ms, [&] { config->setCurrent(1, 2); });
    };
    ViewerDisplay::setProvider(provider);
    std::vector<std::string> lines;
    const auto log = [&](const std::string& line) { lines.push_back(line); };
    int leg = 0;
    ASSERT_TRUE(screens.adopt(&leg, "lan", ViewerDisplay::Plan { 1600, 1000, false, 60, 1.0, {} },
        "viewer-aa-1", log, FitState::Kind::extra, std::make_shared<RecordingSide>()));
    ASSERT_EQ(config->currentMode(1), wide);
    EXPECT_TRUE(test::await(screens.releaseScreen(&leg, "the viewer left", log), 10s));
    EXPECT_EQ(config->currentMode(1), wide) << "the mode the display server gave after the removal stayed; "
                                            << testing::PrintToString(lines);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
        [](const std::string& l) { return l.find("observed after the release") != std::string::npos; }))
        << testing::PrintToString(lines);
    ViewerDisplay::setProvider(std::nullopt);
    ViewerDisplay::useConfiguration(nullptr);
}

// "Put my screen back" (or the return watch by itself) hears the release once it is done, and the
// displays came back only where one went: a fit on the permanent screen keeps its shape, so the
// person is not told their displays are back.
TEST(FitState, APutBackTellsWhetherTheDisplaysCameBack)
{
    struct Case {
        const char* what;
        FitState::Kind kind;
        bool permanent;
        bool onScreens; ///< the capture showed it
        ViewerDisplay::HomeRestore home;
        bool cameBack;
    };
    using H = ViewerDisplay::HomeRestore;
    for (const Case& c : std::vector<Case> {
             { "a fit screen among the screens", FitState::Kind::fit, false, true, H::unchanged, true },
             // Made on the simulated display layer alone: no screen of this machine changed.
             { "a fit screen never among the screens", FitState::Kind::fit, false, false, H::unchanged, false },
             { "a fit on the permanent screen", FitState::Kind::fit, true, true, H::changed, false },
             { "an own screen put back home", FitState::Kind::own, true, true, H::changed, true },
             { "an own screen that stays shaped", FitState::Kind::own, true, true, H::failed, false },
         }) {
        SCOPED_TRACE(c.what);
        FitState screens;
        screens.useDisplays(std::make_shared<platform::SimVirtualDisplays>());
        auto provider = *ViewerDisplay::provider();
        provider.permanent = [&] { return c.permanent; };
        provider.restoreHome = [&] { return c.home; };
        ViewerDisplay::setProvider(provider);
        const auto log = [](const std::string&) {};
        int leg = 0;
        ASSERT_TRUE(screens.adopt(&leg, "lan", ViewerDisplay::Plan { 1600, 1000, true, 60, 1.0, {} },
            "mac-viewer-aa-1", log, c.kind));
        if (c.onScreens)
            screens.noteOnScreens(&leg);
        screens.noteOnScreens(&screens); // another leg's word changes nothing
        std::vector<bool> heard;
        screens.putScreenBack("he came back", log,
            [&](const FitState::Released& r) { heard.push_back(FitState::displaysCameBack(r)); });
        test::await(screens.idle(), 10s);
        EXPECT_EQ(heard, std::vector<bool> { c.cameBack });
        screens.putScreenBack("again", log, [&](const FitState::Released&) { heard.push_back(true); });
        test::await(screens.idle(), 10s);
        EXPECT_EQ(heard.size(), 1u) << "nothing held, nothing heard";
        ViewerDisplay::setProvider(std::nullopt);
    }
}

} // namespace
} // namespace kovra
