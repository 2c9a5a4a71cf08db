// The key tap's pure rules: the keystroke budget, the tap-list judgements, the insertion gate,
// the input-ignored card's verdict and the owed key ups.
#include "app/viewer/input/tap/input_ignored_verdict.h"
#include "app/viewer/input/tap/pressed_keys.h"
#include "app/viewer/input/tap/tap_policies.h"

#include <gtest/gtest.h>

namespace kovra::viewer {
namespace {

TEST(TapBudget, TripsOnOneCriticalOrFiveSlowKeystrokesWithinTheWindow)
{
    struct Case {
        const char* what;
        std::vector<std::pair<double, double>> records; // elapsed ms, at seconds
        bool tripsAtLast;
    };
    const Case cases[] = {
        { "749 ms alone", { { 749, 0 } }, false },
        { "750 ms alone", { { 750, 0 } }, true },
        { "four slow in 10 s", { { 50, 0 }, { 60, 1 }, { 70, 2 }, { 80, 3 } }, false },
        { "the fifth slow in 10 s", { { 50, 0 }, { 60, 1 }, { 70, 2 }, { 80, 3 }, { 90, 10 } }, true },
        { "five slow over more than 10 s", { { 50, 0 }, { 60, 3 }, { 70, 6 }, { 80, 9 }, { 90, 10.5 } },
            false },
        { "fast keys never count", { { 49.9, 0 }, { 49.9, 1 }, { 49.9, 2 }, { 49.9, 3 }, { 49.9, 4 } },
            false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TapBudget budget;
        TapBudget::Verdict last;
        for (const auto& [ms, at] : c.records)
            last = budget.record(ms, 1000 + at);
        EXPECT_EQ(last.trip, c.tripsAtLast) << last.reason;
    }
    TapBudget budget;
    EXPECT_EQ(budget.record(812.4, 0).reason, "one keystroke took 812 ms inside Kovra");
    for (int i = 0; i < 4; ++i)
        budget.record(55, 100 + i);
    EXPECT_EQ(budget.record(55, 105).reason, "5 keystrokes took over 50 ms in 10 s");
}

TEST(TapBudget, CoolOffDoublesForQuickTripsUpToFiveMinutesAndIsForgivenAfterTen)
{
    TapBudget budget;
    const double at[] = { 0, 1, 2, 3, 4, 5, 6 };
    const double expected[] = { 30, 60, 120, 240, 300, 300, 300 };
    for (size_t i = 0; i < std::size(at); ++i) {
        ASSERT_TRUE(budget.record(900, at[i]).trip);
        EXPECT_EQ(budget.coolOffSeconds(), expected[i]) << "trip " << i;
    }
    TapBudget later;
    later.record(900, 0);
    later.record(900, 599);
    EXPECT_EQ(later.coolOffSeconds(), 60);
    later.record(900, 1199);
    EXPECT_EQ(later.coolOffSeconds(), 30) << "600 s after the previous trip starts over";

    // Slow keystrokes before a re-arm do not count afterwards.
    TapBudget rearmed;
    for (int i = 0; i < 4; ++i)
        rearmed.record(60, i);
    rearmed.rearmed();
    EXPECT_FALSE(rearmed.record(60, 5).trip);
}

TapOrder::Entry tapEntry(int32_t pid, bool hid, bool keys, bool flags = true)
{
    TapOrder::Entry e;
    e.pid = pid;
    e.atHID = hid;
    e.watchesKeys = keys;
    e.watchesFlags = flags;
    return e;
}

TEST(TapOrder, OrderVerdicts)
{
    constexpr int32_t me = 100;
    auto listen = tapEntry(7, true, true);
    listen.active = false;
    auto disabled = tapEntry(8, true, true);
    disabled.enabled = false;
    auto friendly = tapEntry(9, true, true);
    friendly.cooperating = true;
    struct Case {
        const char* what;
        std::vector<TapOrder::Entry> list;
        bool quiet;
        std::map<int32_t, int> reseats;
        TapOrder::Verdict expected;
    };
    const Case cases[] = {
        { "empty list", {}, true, {}, TapOrder::NotMeasured { "the system tap list came back empty" } },
        { "alone", { tapEntry(me, true, true) }, true, {}, TapOrder::InFront {} },
        { "listen-only, disabled, other point and cooperating taps ahead",
            { listen, disabled, tapEntry(10, false, true), friendly, tapEntry(me, true, true) }, true, {},
            TapOrder::InFront {} },
        { "rival behind us", { tapEntry(me, true, true), tapEntry(5, true, true) }, true, {},
            TapOrder::InFront {} },
        { "A spent, B open", { tapEntry(1, true, true), tapEntry(2, true, true), tapEntry(me, true, true) },
            true, { { 1, 3 }, { 2, 1 } }, TapOrder::Reseat { 2 } },
        { "A spent, B open, a key down",
            { tapEntry(1, true, true), tapEntry(2, true, true), tapEntry(me, true, true) }, false,
            { { 1, 3 }, { 2, 1 } }, TapOrder::WaitForQuiet { 2 } },
        { "the session spent nine",
            { tapEntry(1, true, true), tapEntry(2, true, true), tapEntry(me, true, true) }, true,
            { { 1, 2 }, { 2, 2 }, { 3, 5 } }, TapOrder::HoldOff { 1, 2 } },
        { "never re-seated against, session spent", { tapEntry(4, true, true), tapEntry(me, true, true) },
            true, { { 1, 9 } }, TapOrder::HoldOff { 4, 0 } },
        { "ours for modifiers only", { tapEntry(me, true, false) }, true, {},
            TapOrder::NotMeasured { "the X server gives Kovra's HID keyboard hook modifier keys only" } },
        { "ours at the other point", { tapEntry(me, false, true) }, true, {},
            TapOrder::NotMeasured { "Kovra's own HID keyboard tap is not in the system tap list" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TapOrder::decide(c.list, me, c.quiet, c.reseats, true), c.expected);
    }
}

TEST(TapOrder, HookHealthWithheldStepAndCooperatingApps)
{
    constexpr int32_t me = 100;
    EXPECT_EQ(TapOrder::hookHealth({ tapEntry(me, true, true) }, me),
        TapOrder::HookHealth(TapOrder::ReceivesKeys { true }));
    EXPECT_EQ(TapOrder::hookHealth({ tapEntry(me, false, false) }, me),
        TapOrder::HookHealth(TapOrder::ModifiersOnly { false }));
    EXPECT_EQ(TapOrder::hookHealth({ tapEntry(me, true, true), tapEntry(me, true, false) }, me),
        TapOrder::HookHealth(
            TapOrder::NotMeasured { "2 Kovra keyboard taps are listed, so none can be told apart" }));
    EXPECT_EQ(TapOrder::hookHealth({ tapEntry(5, true, true) }, me),
        TapOrder::HookHealth(
            TapOrder::NotMeasured { "Kovra's own keyboard tap is not in the system tap list" }));

    EXPECT_EQ(TapOrder::withheldStep(0, true), TapOrder::WithheldStep::rebuild);
    EXPECT_EQ(TapOrder::withheldStep(0, false), TapOrder::WithheldStep::waitForQuiet);
    EXPECT_EQ(TapOrder::withheldStep(1, true), TapOrder::WithheldStep::giveUp);

    EXPECT_TRUE(TapOrder::isCooperating("/Applications/ScreenWimble.app/Contents/MacOS/ScreenWimble"));
    EXPECT_FALSE(TapOrder::isCooperating("/usr/bin/ScreenWimble"));
    EXPECT_FALSE(TapOrder::isCooperating(std::nullopt));
}

using IV = InputIgnoredVerdict;

TEST(InputIgnoredVerdict, TakeControlSequence)
{
    IV v;
    EXPECT_TRUE(v.apply(IV::InputSwallowed { "p-anna", "  Anna's iPad \n" }));
    ASSERT_TRUE(v.card);
    EXPECT_EQ(*v.card, (IV::Card { "Anna's iPad", "p-anna", false, false }));
    EXPECT_FALSE(v.apply(IV::InputSwallowed { "p-anna", "other name" })) << "same holder: nothing changes";
    EXPECT_TRUE(v.apply(IV::TakeControl {}));
    EXPECT_TRUE(v.card->asking);
    EXPECT_FALSE(v.apply(IV::InputSwallowed { "p-anna", "x" })) << "also while asking";
    EXPECT_TRUE(v.apply(IV::Floor { "p-bo", "Bo", false }));
    EXPECT_EQ(*v.card, (IV::Card { "Bo", "p-bo", true, false })) << "relabelled, still asking";
    EXPECT_TRUE(v.apply(IV::Floor { "p-bo", "Bo", false }));
    EXPECT_EQ(*v.card, (IV::Card { "Bo", "p-bo", false, true })) << "the same holder answered: busy";
    EXPECT_FALSE(v.apply(IV::TakeTimedOut {})) << "busy and not asking";
    EXPECT_TRUE(v.apply(IV::TakeControl {}));
    EXPECT_TRUE(v.apply(IV::TakeTimedOut {}));
    EXPECT_EQ(*v.card, (IV::Card { "Bo", "p-bo", false, false }));
    EXPECT_TRUE(v.apply(IV::Floor { "me", std::nullopt, true }));
    EXPECT_EQ(v, IV {});
}

TEST(InputIgnoredVerdict, KeepWatchingAndOtherEvents)
{
    IV v;
    EXPECT_FALSE(v.apply(IV::Refused { "fit", "p-anna", "Anna" })) << "only the input verb raises";
    EXPECT_FALSE(v.apply(IV::Floor { "p-anna", "Anna", false })) << "floor news alone never raises";
    EXPECT_FALSE(v.apply(IV::KeepWatching {}));
    EXPECT_FALSE(v.watchingHolder) << "keep watching with no card watches nobody";
    EXPECT_TRUE(v.apply(IV::Refused { "input", "p-anna", std::nullopt }));
    EXPECT_EQ(v.card->holderLabel, "Another device");
    EXPECT_TRUE(v.apply(IV::KeepWatching {}));
    EXPECT_EQ(v.watchingHolder, "p-anna");
    EXPECT_FALSE(v.apply(IV::InputSwallowed { "p-anna", "Anna" }));
    EXPECT_FALSE(v.apply(IV::TakeControl {})) << "no card, but the watched holder is forgotten";
    EXPECT_FALSE(v.watchingHolder);
    v.apply(IV::KeepWatching {});
    EXPECT_TRUE(v.apply(IV::InputSwallowed { "p-bo", "   " }));
    EXPECT_EQ(v.card->holderLabel, "Another device");
    EXPECT_TRUE(v.apply(IV::ControlOff {}));
    EXPECT_FALSE(v.apply(IV::InputSwallowed { std::nullopt, "x" }));
    v.apply(IV::InputSwallowed { "p-bo", "Bo" });
    EXPECT_TRUE(v.apply(IV::Floor { "", std::nullopt, false }));
    EXPECT_EQ(v, IV {});
}

TEST(PressedKeys, OwedUpsAreKeysFirstThenModifiersPerSeat)
{
    PressedKeys keys;
    keys.note("desk", 55, true); // command
    keys.note("desk", 56, true); // shift
    keys.note("desk", 0, true); // a
    keys.note("desk", 1, true); // s
    keys.note("desk", 1, false);
    keys.note("window-7", 13, true);
    const std::vector<PressedKeys::Up> expected {
        { 0, 0x120000 },
        { 56, 0x100000 },
        { 55, 0 },
    };
    EXPECT_EQ(keys.takeOwed("desk"), expected);
    EXPECT_TRUE(keys.takeOwed("desk").empty()) << "owed once";
    EXPECT_EQ(keys.seatsOwed(), std::vector<std::string> { "window-7" });
}

} // namespace
} // namespace kovra::viewer
