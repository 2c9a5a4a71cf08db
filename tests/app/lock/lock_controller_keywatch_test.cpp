// The local key watch as the lock's tick runs it (the desktop's key counter, the posted presses
// and the gate's count on sims and a manual clock), its stretch summary over a yield, and the
// modifiers given back at release.
#include "lock_controller_fixture.h"

namespace kovra {
namespace {

using Mode = KovraLockLocalKeyWatch::Mode;

class LockKeyWatchTest : public test::LockControllerTest {
protected:
    void run(double seconds)
    {
        for (double end = clock + seconds; clock < end - 1e-9;) {
            clock += 0.1;
            controller->tick();
            pump();
        }
    }
    // A driving viewer's password prompt holds the keyboard; the watch has settled.
    void yieldToAPrompt()
    {
        viewer = true;
        engineAge = 5;
        controller->engage("a viewer", true, false);
        secure = true;
        run(2.5);
        ASSERT_TRUE(controller->secureYielding());
        ASSERT_TRUE(controller->localKeyWatch().base.has_value());
    }
    // A new controller with the sims as they start, for the next row of a table.
    void fresh()
    {
        controller.reset();
        KovraLockBridge::resetForTest();
        pump();
        lines.clear();
        clock = 100;
        keyCounterRuns = true;
        systemKeys = 1000;
        postedKeys = 0;
        secure = false;
        viewer = false;
        engineAge = std::numeric_limits<double>::infinity();
        watchMode = Mode::observe;
        SetUp();
    }
    std::string lineWith(const std::string& text) const
    {
        for (const auto& l : lines) {
            if (l.find(text) != std::string::npos)
                return l;
        }
        return {};
    }
};

TEST_F(LockKeyWatchTest, AKeyHereUnderAPromptIsFoundAndOnlyEnforceTakesTheKeyboardBack)
{
    for (const Mode mode : { Mode::observe, Mode::enforce }) {
        SCOPED_TRACE(mode == Mode::enforce ? "enforce" : "observe");
        fresh();
        watchMode = mode;
        yieldToAPrompt();
        // The viewer types three keys: posted and counted together, nobody here.
        postedKeys += 3;
        systemKeys += 3;
        run(0.5);
        EXPECT_EQ(controller->localKeyWatch().found, 0);
        EXPECT_TRUE(controller->secureYielding());
        // A key at this computer that the gate never saw (the prompt's grab had it).
        systemKeys += 1;
        run(0.3);
        EXPECT_EQ(controller->localKeyWatch().found, 1);
        const std::string finding = lineWith("local key watch: 1 key press(es) Kovra did not post");
        EXPECT_NE(finding.find("(1 found this lock; this lock the X server counted 4 key press(es), Kovra posted 3, "
                               "the gate saw 0; which key is never read). "),
            std::string::npos)
            << finding;
        if (mode == Mode::enforce) {
            EXPECT_NE(finding.find("That counts as someone at this computer"), std::string::npos);
            EXPECT_FALSE(controller->secureYielding()) << "a finding is someone at this computer";
            EXPECT_TRUE(
                logged("asking for the foreground now: someone touched the keyboard, mouse or trackpad "
                       "at this computer"));
            EXPECT_TRUE(
                logged("local key watch over that stretch: Kovra posted 3 key press(es), and it found 1 "
                       "that Kovra did not post ("));
        } else {
            EXPECT_NE(finding.find("Observing only: nothing was changed"), std::string::npos);
            EXPECT_TRUE(controller->secureYielding());
            secure = false;
            run(1.1);
            const std::string summary = lineWith("local key watch over that stretch: ");
            EXPECT_NE(summary.find("Kovra posted 3 key press(es), and it found 1 that Kovra did not post ("),
                std::string::npos)
                << summary;
            EXPECT_NE(
                summary.find(" 0 skipped). Observing only: kovraLock.localKeyWatchEnforce makes a finding "
                             "ask for the foreground"),
                std::string::npos)
                << summary;
        }
        controller->release("done");
    }
}

TEST_F(LockKeyWatchTest, TheStretchSummarySaysWhenTheWatchCouldNotMeasure)
{
    struct Case {
        const char* name;
        std::function<void()> before; ///< while the lock is up, before the prompt
        std::string says;
    };
    const Case cases[] = {
        { "no key counter", [this] { keyCounterRuns = false; },
            " skipped, NOT MEASURED: its level was not set yet)" },
        { "an unexplained rise outside a prompt",
            [this] {
                run(1.5);
                systemKeys += 1;
                run(1.5);
            },
            ", NOT MEASURED: the watch is off for this lock, its count could not be trusted)" },
        { "a posted key that never landed",
            [this] {
                run(1.5);
                postedKeys += 1;
                run(1.5);
            },
            "; 1 posted key press(es) had not shown in the system's count after 1 s this lock" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        viewer = true;
        engineAge = 5;
        controller->engage("a viewer", true, false);
        c.before();
        secure = true;
        run(1.1);
        ASSERT_TRUE(controller->secureYielding());
        secure = false;
        run(1.1);
        const std::string summary = lineWith("local key watch over that stretch: ");
        EXPECT_NE(summary.find(c.says), std::string::npos) << summary;
        if (!keyCounterRuns) {
            EXPECT_NE(summary.find("(0 readings, "), std::string::npos) << summary;
        }
        controller->release("done");
    }
    // The watch that stopped trusting its count trusts it again in the next lock; mode off reads
    // nothing and sums up nothing.
    fresh();
    controller->engage("the menu-bar menu", false, false);
    run(1.5);
    systemKeys += 1;
    run(1.5);
    EXPECT_FALSE(controller->localKeyWatch().reliable);
    EXPECT_TRUE(
        logged("local key watch: off until the next lock. Outside another program's keyboard grab the X "
               "server counted 1 key "
               "press(es) that neither Kovra nor its input gate saw (this lock the X server counted 1 key "
               "press(es), Kovra posted 0, the gate saw 0), so the count cannot say who pressed a key on "
               "this computer"));
    controller->release("done");
    controller->engage("the menu-bar menu", false, false);
    run(0.2);
    EXPECT_TRUE(controller->localKeyWatch().reliable);
    watchMode = Mode::off;
    systemKeys += 5;
    run(3);
    EXPECT_FALSE(controller->localKeyWatch().base.has_value());
    controller->release("done");
}

TEST_F(LockKeyWatchTest, AKeyTheGateSawIsNotAFindingEvenUnderAPrompt)
{
    yieldToAPrompt();
    // The desk's own keyboard, floated by the gate: the counter and the gate both see it.
    systemKeys += 1;
    press(38, "a");
    run(1.5);
    EXPECT_EQ(controller->localKeyWatch().found, 0);
    EXPECT_TRUE(controller->localKeyWatch().reliable);
    controller->release("done");
}

TEST_F(LockKeyWatchTest, ReleaseGivesBackOnlyTheModifiersThisDeskDidNotHold)
{
    // A viewer's Shift and Super whose releases never came; the person here holds Shift.
    sessionModifiers = LockFlags::shift | LockFlags::command;
    controller->engage("the menu-bar menu", false, false);
    platform::HeldInput shift;
    shift.kind = platform::HeldInput::Kind::keyDown;
    shift.detail = 50; // Shift_L
    shift.shift = true;
    controller->gate().held(shift);
    pump();
    controller->release("unlocked at the computer");
    ASSERT_EQ(resyncSeen.size(), 1u);
    EXPECT_EQ(resyncSeen[0], uint64_t(LockFlags::shift));
    EXPECT_TRUE(logged("kovra lock: released modifiers the session still held (0x120000 -> 0x20000)"));
    // Nothing stale: nothing is said. The gate forgets the desk's modifiers at every start.
    lines.clear();
    sessionModifiers = 0;
    controller->engage("the menu-bar menu", false, false);
    controller->release("unlocked at the computer");
    EXPECT_EQ(resyncSeen.back(), 0u);
    EXPECT_FALSE(logged("released modifiers"));
}

} // namespace
} // namespace kovra
