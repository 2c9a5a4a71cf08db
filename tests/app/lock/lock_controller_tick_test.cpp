// The lock's tick, idle locking, the boot lock, the hot key and the watchdog confirmation, over
// the controller's sims and a manual clock.
#include "lock_controller_fixture.h"

namespace kovra {
namespace {

using test::LockControllerTest;

class LockTickTest : public LockControllerTest {
protected:
    // Runs the tick every 0.1 s of the manual clock for `seconds`.
    void run(double seconds)
    {
        for (double end = clock + seconds; clock < end - 1e-9;) {
            clock += 0.1;
            controller->tick();
            pump();
        }
    }
    // One idle pass, waited for.
    void idlePass()
    {
        controller->idleTick();
        ASSERT_TRUE(test::pumpUntil([&] { return !controller->idleChecking(); }, std::chrono::seconds(5)));
        pump();
    }
    int count(const std::string& text) const
    {
        int n = 0;
        for (const auto& l : lines)
            n += l.find(text) != std::string::npos;
        return n;
    }
};

TEST_F(LockTickTest, PowerHandsOverAfterAMinuteOfBadReadingsAndABlipRestartsTheCount)
{
    battery.hasBattery = true;
    battery.providing = platform::PowerSource::charger;
    battery.percent = 80;
    controller->engage("the menu-bar menu", false, false);
    ASSERT_TRUE(controller->engaged());
    battery.providing = platform::PowerSource::battery;
    run(50);
    EXPECT_EQ(count("power: on battery at 80%"), 1);
    battery.providing = platform::PowerSource::charger; // the charger blips back for one reading
    run(6);
    battery.providing = platform::PowerSource::battery;
    run(50);
    EXPECT_EQ(lockScreenCalls.load(), 0) << "the blip restarted the minute";
    run(15);
    EXPECT_TRUE(test::pumpUntil([&] { return !controller->engaged(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(logged("fail-safe: power: on battery at 80%; the desktop's lock screen engaged"));
    EXPECT_TRUE(logged("RELEASED (handed to the desktop's lock screen: power: on battery at 80%)"));
}

TEST_F(LockTickTest, AViewerHoldsTheLockOnBatteryAboveFortyPercentOnly)
{
    battery.hasBattery = true;
    battery.providing = platform::PowerSource::battery;
    battery.percent = 45;
    viewer = true;
    controller->engage("a viewer", true, false);
    run(70);
    EXPECT_EQ(lockScreenCalls.load(), 0);
    battery.percent = 39;
    battery.providing = platform::PowerSource::charger;
    run(66);
    EXPECT_TRUE(test::pumpUntil([&] { return !controller->engaged(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(logged("fail-safe: power: on the charger at 39%"));
}

TEST_F(LockTickTest, AGateThatComesBackKeepsTheLockAndOneThatStaysDownHandsOver)
{
    controller->engage("the menu-bar menu", false, false);
    gate->alive = false;
    run(1.1);
    EXPECT_TRUE(controller->engaged());
    EXPECT_TRUE(gate->alive) << "a fresh gate was started";
    EXPECT_TRUE(logged("the input gate went down and came back"));
    EXPECT_EQ(lockScreenCalls.load(), 0);

    lockScreenWorks = false;
    gate->alive = false;
    gateStarts = false;
    run(1.1);
    EXPECT_TRUE(test::pumpUntil(
        [&] { return logged("the desktop's lock screen COULD NOT BE ENGAGED"); }, std::chrono::seconds(5)));
    EXPECT_TRUE(logged("fail-safe: the input gate went down and would not come back; the desktop's lock "
                       "screen COULD NOT BE ENGAGED"));
    EXPECT_TRUE(controller->engaged()) << "nobody else locked the computer: the covers stay";
    EXPECT_EQ(covers.tearDowns, 0);
}

TEST_F(LockTickTest, ChangedScreensRebuildTheCoversAndTheCoversAreKeptInFront)
{
    controller->engage("the menu-bar menu", false, false);
    const int raisesBefore = covers.raises;
    run(1);
    EXPECT_GE(covers.raises - raisesBefore, 2); // every 0.5 s
    covers.screensChanged = true;
    run(0.1);
    EXPECT_EQ(covers.builds, 2);
    EXPECT_TRUE(logged("screens changed; cover rebuilt on 2 display(s)"));
    EXPECT_EQ(covers.wallpaperAsks, 2); // the new covers get the wallpapers too
}

TEST_F(LockTickTest, ADrivingViewersPromptKeepsTheKeyboardUntilSomeoneTouchesThisComputer)
{
    viewer = true;
    controller->engage("a viewer", true, false);
    engineAge = 5;
    secure = true;
    run(1.1); // the grab is read once a second
    EXPECT_TRUE(controller->secureYielding());
    EXPECT_TRUE(logged("another app took secure keyboard input (usually a password field) while a viewer is "
                       "driving (remote input 5 s ago, input at this computer never ago)"))
        << lines.back();
    run(1.5);
    EXPECT_TRUE(controller->secureYielding());
    const int raises = covers.raises;
    // Someone at this computer moves the mouse: the lock takes the keyboard back.
    platform::HeldInput move;
    move.kind = platform::HeldInput::Kind::motion;
    controller->gate().held(move);
    pump();
    run(2);
    EXPECT_FALSE(controller->secureYielding());
    EXPECT_TRUE(logged("secure keyboard input was left with the remote person for 1 s; asking for the "
                       "foreground now: someone touched the keyboard, mouse or trackpad at this computer"));
    EXPECT_GT(covers.raises, raises);
    secure = false;
    run(1.1);
    EXPECT_FALSE(logged("secure keyboard input ended")) << "only a yield's end is logged";
    EXPECT_TRUE(controller->engaged());
}

TEST_F(LockTickTest, TheForegroundFightEndsAfterSevenStretchesOrTwelveAsks)
{
    struct Case {
        const char* name;
        bool toggle; // the prompt comes and goes, or stays
        const char* handOver;
    };
    const Case cases[] = {
        { "stretches", true, "the foreground was taken from Kovra 7 times this lock" },
        { "asks", false, "the foreground was taken from Kovra 1 times this lock" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        lockScreenCalls = 0;
        controller->engage("the menu-bar menu", false, false);
        for (int i = 0; i < 200 && !controller->foregroundFightOver(); ++i) {
            secure = c.toggle ? !secure : true;
            run(c.toggle ? 1.0 : 2.0);
        }
        EXPECT_TRUE(controller->foregroundFightOver());
        EXPECT_TRUE(logged("the person at this computer kept choosing another app"));
        EXPECT_TRUE(test::pumpUntil([&] { return !controller->engaged(); }, std::chrono::seconds(5)));
        EXPECT_TRUE(logged(std::string("fail-safe: ") + c.handOver + "; the desktop's lock screen engaged"));
        EXPECT_EQ(lockScreenCalls.load(), 1);
        secure = false;
    }
}

TEST_F(LockTickTest, IdleLockingFollowsTheMinutesTheNetworkAndThePower)
{
    struct Case {
        const char* name;
        KovraLockMode mode;
        long long minutes;
        double idle;
        bool trusted;
        std::optional<double> lostAgo;
        bool onBattery;
        bool systemUp;
        bool engages;
        const char* line;
    };
    const Case cases[] = {
        { "unset is five", KovraLockMode::always, 0, 301, false, {}, false, false, true,
            "engaging (no input at this computer for 5 minute(s))" },
        { "not yet", KovraLockMode::always, 0, 299, false, {}, false, false, false, "" },
        { "one minute", KovraLockMode::always, 1, 61, true, {}, false, false, true,
            "engaging (no input at this computer for 1 minute(s))" },
        { "capped", KovraLockMode::always, 500, 239 * 60, false, {}, false, false, false, "" },
        { "trusted network", KovraLockMode::trusted, 5, 400, true, {}, false, false, false,
            "and this computer is on a trusted (home: its router): staying unlocked" },
        { "trust just lost", KovraLockMode::trusted, 5, 400, false, 100.0, false, false, false,
            "the trusted network went away 100 s ago (not trusted (no trusted network)), so locking waits "
            "300 s" },
        { "trust lost long ago", KovraLockMode::trusted, 5, 400, false, 301.0, false, false, true,
            "and the network is not trusted (no trusted network): locking" },
        { "system lock up", KovraLockMode::always, 5, 400, false, {}, false, true, false, "" },
        { "on battery", KovraLockMode::always, 5, 400, false, {}, true, false, false,
            "no input for 5 minute(s), on battery at 50%: used the desktop's lock screen instead" },
        { "off", KovraLockMode::off, 5, 4000, false, {}, false, false, false, "idle locking off" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller->release("next case");
        lines.clear();
        mode = c.mode;
        idleMinutes = c.minutes;
        trust = c.trusted ? KovraLockTrust::yes("home", "its router")
                          : KovraLockTrust::no("no trusted network");
        lostAgo = c.lostAgo;
        battery = {};
        if (c.onBattery) {
            battery.hasBattery = true;
            battery.providing = platform::PowerSource::battery;
            battery.percent = 50;
        }
        systemLocked = c.systemUp;
        controller->applySettings();
        EXPECT_EQ(controller->idleArmed(), c.mode != KovraLockMode::off);
        localIdle = c.idle;
        clock += c.idle;
        idlePass();
        if (c.onBattery) {
            EXPECT_TRUE(test::pumpUntil([&] { return logged(c.line); }, std::chrono::seconds(5)));
        }
        EXPECT_EQ(controller->engaged(), c.engages);
        if (*c.line) {
            EXPECT_TRUE(logged(c.line)) << (lines.empty() ? "" : lines.back());
        }
        EXPECT_EQ(controller->engagedForUntrustedNetwork(), c.engages && c.mode == KovraLockMode::trusted);
        // A second pass in the same stretch logs nothing new.
        const size_t before = lines.size();
        if (!c.engages && !c.onBattery) {
            idlePass();
            EXPECT_EQ(lines.size(), before);
        }
        localIdle = 0.0;
    }
}

TEST_F(LockTickTest, AnIdleLockOffTheTrustedNetworkLetsGoWhenTheComputerIsBackHome)
{
    mode = KovraLockMode::trusted;
    lostAgo = 900.0;
    controller->applySettings();
    localIdle = 400;
    clock += 400;
    idlePass();
    ASSERT_TRUE(controller->engaged());
    ASSERT_TRUE(controller->engagedForUntrustedNetwork());
    run(5);
    EXPECT_TRUE(controller->engaged());
    trust = KovraLockTrust::yes("home", "its router");
    run(2.1);
    EXPECT_FALSE(controller->engaged());
    EXPECT_TRUE(
        logged("RELEASED (this computer is back on a trusted (home: its router); the idle lock engaged "
               "only because it was off its trusted networks)"));

    // A lock engaged by hand is not released by coming home.
    controller->engage("the menu-bar menu", false, false);
    run(3);
    EXPECT_TRUE(controller->engaged());
}

TEST_F(LockTickTest, TheBootLockFromAFlagLeftLockedBeforeARestart)
{
    struct Case {
        const char* name;
        KovraLockMode mode;
        bool trusted;
        bool systemLock;
        bool ownLock; ///< the app's own lock goes up (no system lock screen came up)
        const char* note;
        const char* line;
    };
    const Case cases[] = {
        { "always", KovraLockMode::always, true, true, false,
            "cleared at launch after the desktop's lock screen (pid 4242, before this computer restarted)",
            "the computer restarted while Kovra Lock was on (pid 4242) and is not on a trusted network (mode "
            "Always "
            "on); the desktop's lock screen engaged" },
        { "trusted at home", KovraLockMode::trusted, true, false, false,
            "cleared at launch: the computer restarted with Kovra Lock on (pid 4242) and came back on a "
            "trusted "
            "(home: its router)",
            "it came back on a trusted (home: its router), so no lock screen" },
        { "no locker", KovraLockMode::always, false, true, true,
            "cleared at launch after the desktop's lock screen (pid 4242, before this computer restarted)",
            "the desktop's lock screen COULD NOT BE ENGAGED" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        mode = c.mode;
        trust = c.trusted ? KovraLockTrust::yes("home", "its router") : KovraLockTrust::no("away");
        lockScreenWorks = std::string(c.name) != "no locker";
        lockScreenCalls = 0;
        KovraLockFlag::write(KovraLockFlag::State { true, 4242, 1'700'000'050, 1'700'000'000, std::nullopt },
            KovraLockFlag::lockFile(folder));
        bootedAt = 1'700'000'060; // booted after the last heartbeat
        controller->start();
        EXPECT_TRUE(test::pumpUntil([&] { return logged(c.line); }, std::chrono::seconds(5)));
        EXPECT_EQ(lockScreenCalls.load(), c.systemLock ? 1 : 0);
        ASSERT_TRUE(flag());
        if (c.ownLock) {
            // The session is not left open: the app's own lock holds it, under a flag of its own.
            ASSERT_TRUE(test::pumpUntil([&] { return controller->engaged(); }, std::chrono::seconds(5)));
            EXPECT_TRUE(logged(
                "engaging (the computer restarted while Kovra Lock was on, and the desktop's lock screen "
                "could not be engaged)"));
            EXPECT_TRUE(flag()->locked);
            EXPECT_EQ(flag()->pid, int32_t(getpid()));
            EXPECT_EQ(flag()->note, std::nullopt);
            controller->release("next case");
        } else {
            EXPECT_FALSE(flag()->locked);
            EXPECT_EQ(flag()->note, c.note);
            EXPECT_FALSE(controller->engaged()) << "the system's lock screen took it, or no lock was needed";
        }
    }
}

TEST_F(LockTickTest, TheHotKeyEngagesAndNeverReleases)
{
    controller->start();
    ASSERT_TRUE(hotKey);
    EXPECT_TRUE(logged("shortcut Ctrl+Alt+Super+L registered"));
    hotKey();
    EXPECT_TRUE(controller->engaged());
    EXPECT_TRUE(logged("engaging (the Ctrl+Alt+Super+L shortcut)"));
    hotKey();
    EXPECT_TRUE(controller->engaged());
}

TEST_F(LockTickTest, AnEngageWithoutARunningWatchdogHandsOverAfterTenSeconds)
{
    watchdogRuns = true;
    controller->engage("the menu-bar menu", false, false);
    EXPECT_TRUE(test::pumpUntil([&] { return logged("watchdog confirmed"); }, std::chrono::seconds(3)));
    controller->release("next");

    watchdogRuns = false;
    lines.clear();
    controller->engage("the menu-bar menu", false, false);
    test::pumpUntil([] { return false; }, std::chrono::milliseconds(1200));
    EXPECT_TRUE(controller->engaged()) << "it waits up to ten seconds for the watchdog";
    clock += 10.5;
    EXPECT_TRUE(test::pumpUntil([&] { return !controller->engaged(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(logged("watchdog confirmed"));
    EXPECT_TRUE(logged("Kovra Lock Watchdog is not running (registered, enabled); handing this computer to "
                       "the desktop's lock screen"));
    EXPECT_TRUE(logged("RELEASED (handed to the desktop's lock screen: the watchdog was not running)"));
}

// The watchdog seen at the lock's start and gone later (ended, or never to come back): the tick
// notices, asks for it again, and hands over when it stays away ten seconds.
TEST_F(LockTickTest, AWatchdogThatStopsWhileLockedIsAskedForAgainThenHandedOver)
{
    watchdogRuns = true;
    controller->engage("the menu-bar menu", false, false);
    ASSERT_TRUE(test::pumpUntil([&] { return logged("watchdog confirmed"); }, std::chrono::seconds(3)));
    clock += 1.1;
    controller->tick();
    EXPECT_FALSE(logged("Kovra Lock Watchdog stopped"));

    watchdogRuns = false;
    clock += 1.1;
    controller->tick();
    EXPECT_TRUE(logged("Kovra Lock Watchdog stopped while Kovra Lock was on; it is asked for again"));
    test::pumpUntil([] { return false; }, std::chrono::milliseconds(1200));
    EXPECT_TRUE(controller->engaged()) << "it waits up to ten seconds for the watchdog";
    clock += 10.5;
    EXPECT_TRUE(test::pumpUntil([&] { return !controller->engaged(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(logged("RELEASED (handed to the desktop's lock screen: the watchdog was not running)"));
}

} // namespace
} // namespace kovra
