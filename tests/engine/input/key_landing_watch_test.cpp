// The key-landing rules, and the probe on the injector with a scripted focused field.
#include "engine/input/input_injector.h"
#include "engine/input/key_landing_watch.h"
#include "platform/sim/sim_event_poster.h"

#include <gtest/gtest.h>

#include <thread>

using kovra::KeyFidelity;
using kovra::KeyLandingWatch;
using Reading = kovra::platform::FieldReading;
using Kind = KeyLandingWatch::Action::Kind;

namespace {

Reading field(int64_t length, int64_t caret, std::string around)
{
    Reading r;
    r.length = length;
    r.selection = std::pair<int64_t, int64_t> { caret, 0 };
    r.around = std::move(around);
    return r;
}

TEST(KeyFidelity, HardwareFlags)
{
    EXPECT_EQ(KeyFidelity::hardwareFlags(126, 0), 0xA00000u);
    EXPECT_EQ(KeyFidelity::hardwareFlags(122, 0), 0x800000u);
    EXPECT_EQ(KeyFidelity::hardwareFlags(117, 0x40000), 0x840000u);
    EXPECT_EQ(KeyFidelity::hardwareFlags(0, 0x20000), 0x20000u);
}

TEST(KeyLandingWatch, CheckableKeysAndComparisons)
{
    EXPECT_TRUE(KeyLandingWatch::isCheckable(0, true, 0x20000)); // Shift with a letter
    EXPECT_FALSE(KeyLandingWatch::isCheckable(8, true, 0x100000)); // Command-C
    for (int code : { 36, 48, 51, 123 }) {
        EXPECT_FALSE(KeyLandingWatch::isCheckable(code, true, 0)) << code;
    }
    EXPECT_FALSE(KeyLandingWatch::isCheckable(0, false, 0));

    const Reading before = field(3, 3, "abc");
    Reading secure = before;
    secure.secure = true;
    Reading noCaret = before;
    noCaret.selection.reset();
    struct Case {
        std::optional<Reading> b, a;
        bool same;
        std::optional<bool> verdict;
    };
    const Case cases[] = {
        { before, field(4, 4, "abcd"), true, true },
        { before, before, true, false },
        { before, field(4, 4, "abcd"), false, std::nullopt },
        { before, std::nullopt, true, std::nullopt },
        { secure, before, true, std::nullopt },
        { noCaret, field(4, 4, "abcd"), true, std::nullopt }, // a part present in only one
        { noCaret, noCaret, true, std::nullopt }, // no caret: cannot tell
        { Reading {}, Reading {}, true, std::nullopt },
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(KeyLandingWatch::compare(cases[i].b, cases[i].a, cases[i].same), cases[i].verdict) << i;
    }
}

TEST(KeyLandingWatch, RepairLadder)
{
    KeyLandingWatch::State s;
    const auto miss = [&](int64_t fieldId, double t) {
        return KeyLandingWatch::record(false, fieldId, t, s, "app").kind;
    };
    EXPECT_EQ(miss(1, 0), Kind::none);
    EXPECT_EQ(miss(1, 1), Kind::none);
    EXPECT_EQ(miss(1, 2), Kind::rebuildSource);
    EXPECT_EQ(s.misses, 0);
    EXPECT_EQ(s.rung, KeyLandingWatch::Rung::rebuiltSource);
    miss(1, 3);
    miss(1, 4);
    const auto relaunch = KeyLandingWatch::record(false, 1, 5, s, "app");
    EXPECT_EQ(relaunch.kind, Kind::relaunch);
    EXPECT_EQ(relaunch.reason,
        "3 typed keys in a row changed nothing in the focused text field in app (not its text, caret or "
        "selection), "
        "even with a fresh key source");
    const int landed = s.landed;
    const int missed = s.missedTotal;
    EXPECT_FALSE(KeyLandingWatch::stillFailing(landed, missed, s));
    miss(1, 6);
    EXPECT_TRUE(KeyLandingWatch::stillFailing(landed, missed, s));
    miss(1, 7);
    EXPECT_EQ(miss(1, 8), Kind::relaunch); // stays on the top rung
    KeyLandingWatch::record(true, 1, 9, s, "app");
    EXPECT_FALSE(KeyLandingWatch::stillFailing(landed, missed, s));
    EXPECT_TRUE(KeyLandingWatch::recoveredSince(landed, s));

    // Another field, or a miss more than 120 s later, starts the count again.
    KeyLandingWatch::State t;
    KeyLandingWatch::record(false, 1, 0, t, "a");
    KeyLandingWatch::record(false, 1, 1, t, "a");
    KeyLandingWatch::record(false, 2, 2, t, "a");
    EXPECT_EQ(t.misses, 1);
    KeyLandingWatch::record(false, 2, 3, t, "a");
    KeyLandingWatch::record(false, 2, 124, t, "a");
    EXPECT_EQ(t.misses, 1);
    EXPECT_EQ(KeyLandingWatch::record(std::nullopt, 2, 125, t, "a").kind, Kind::none);
    EXPECT_EQ(t.missedTotal, 5);
}

TEST(KeyLandingProbe, ThreeKeysThatChangeNothingRenewTheKeySource)
{
    auto poster = std::make_shared<kovra::platform::SimEventPoster>();
    auto ax = std::make_shared<kovra::platform::SimAccessibility>();
    ax->setFocusedField(kovra::platform::FocusedField { field(3, 3, "abc"), 7, 7, "org.example.editor" });
    std::vector<std::string> lines;
    std::mutex mutex;
    kovra::InputInjector injector({ poster, ax, [&](const std::string& l) {
                                       std::lock_guard lock(mutex);
                                       lines.push_back(l);
                                   } });
    // The first key only starts the quiet; each later one comes after a baseline was read.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(750));
        injector.handleForTest(R"({"t":"key","code":0,"down":true})");
        injector.handleForTest(R"({"t":"key","code":0,"down":false})");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (injector.landingStateForTest().missedTotal < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    injector.waitIdleForTest();
    EXPECT_EQ(injector.landingStateForTest().rung, KeyLandingWatch::Rung::rebuiltSource);
    EXPECT_EQ(poster->renewedKeySources(), 1);
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                  "input: key landing: a typed key changed nothing in the focused field in "
                  "org.example.editor (3 in a "
                  "row; repair so far: fresh key source)"),
        lines.end());
}

} // namespace
