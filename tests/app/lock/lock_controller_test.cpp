// The lock controller over sims: a recording cover, a gate that floats nothing, a manual clock,
// a scripted password check and lock screen. Keys and clicks go in through the gate's own
// decision path, as the platform gate hands them over.
#include "app/lock/cover_look.h"
#include "app/services/app_seams.h"
#include "lock_controller_fixture.h"

namespace kovra {
namespace {

using test::IdleGate;
using test::LockControllerTest;
using test::RecordingCovers;

// A release lets a downloaded update the lock held back go in once nothing else is live; without
// one waiting, the updater looks for one now.
TEST_F(LockControllerTest, ReleaseArmsTheHeldUpdateElseChecksForOne)
{
    auto& seams = AppSeams::shared();
    seams.reset();
    seams.clearRecorded();
    bool held = true;
    seams.updateHeld = [&held] { return held; };
    controller->engage("the menu-bar panel", false, false);
    controller->release("unlocked at the computer");
    EXPECT_EQ(seams.recorded(), (std::vector<std::string> { "updater: arm when idle (Kovra Lock was released)" }));

    seams.clearRecorded();
    held = false;
    controller->engage("the menu-bar panel", false, false);
    controller->release("unlocked at the computer");
    EXPECT_EQ(seams.recorded(), (std::vector<std::string> { "updater: check now" }));
    seams.reset();
    seams.clearRecorded();
}

TEST_F(LockControllerTest, EngageCoversWritesTheFlagFirstAndReleaseUndoesEverything)
{
    controller->engage("the menu-bar panel", false, false);
    ASSERT_TRUE(controller->engaged());
    EXPECT_TRUE(KovraLockController::engagedNow());
    EXPECT_TRUE(covers.flagLockedAtBuild); // the flag says locked before the covers appear
    EXPECT_EQ(covers.wallpaperAsks, 1); // the covers show the desktop's picture
    EXPECT_EQ(excluded, (std::set<uint32_t> { 11, 12 }));
    EXPECT_EQ(awakeHeld, 1u);
    const auto first = flag();
    ASSERT_TRUE(first && first->locked);
    EXPECT_EQ(first->pid, getpid());
    EXPECT_TRUE(logged("kovra lock: engaging (the menu-bar panel)"));
    EXPECT_TRUE(logged("ENGAGED on 2 display(s); gate live true; idle watch on; holding 0 input device(s)"));
    EXPECT_FALSE(covers.last.capsLock);

    // Engaging again changes nothing.
    const size_t linesBefore = lines.size();
    controller->engage("again", false, false);
    EXPECT_EQ(covers.builds, 1);
    EXPECT_EQ(lines.size(), linesBefore);

    // The tick refreshes the heartbeat once a second with the same "since".
    clock += 0.5;
    controller->tick();
    EXPECT_EQ(flag()->heartbeat, first->heartbeat);
    clock += 0.6;
    controller->tick(); // the heartbeat is written off the main loop
    EXPECT_TRUE(
        test::pumpUntil([&] { return flag()->heartbeat > first->heartbeat; }, std::chrono::seconds(2)));
    EXPECT_EQ(flag()->since, first->since);

    EXPECT_EQ(hostLockQuitRefusal(), QStringLiteral("Kovra Lock is on; unlock it first"));
    controller->release("unlocked at the computer");
    EXPECT_FALSE(controller->engaged());
    EXPECT_FALSE(KovraLockController::engagedNow());
    EXPECT_FALSE(hostLockQuitRefusal());
    EXPECT_FALSE(flag()->locked);
    EXPECT_EQ(covers.tearDowns, 1);
    EXPECT_TRUE(excluded.empty());
    EXPECT_EQ(awakeReleased, 1);
    EXPECT_TRUE(
        logged("RELEASED (unlocked at the computer); held 0 local event(s), passed 0 remote event(s)"));
    const size_t afterRelease = lines.size();
    controller->release("twice");
    EXPECT_EQ(lines.size(), afterRelease);

    // A new lock has a new "since".
    clock += 5;
    controller->engage("the menu-bar menu", false, false);
    EXPECT_GT(flag()->since, first->since);
    controller->release("done");
}

// A lock that goes up with Caps Lock on in the session shows the hint at once, and the held
// keyboard's next Caps Lock press (reported off, its state having started from the session's)
// takes it away. Without the input clock the log says the idle watch is off.
TEST_F(LockControllerTest, ALockUpWithCapsLockOnShowsItsHintAndAPressTakesItAway)
{
    sessionCaps = true;
    localIdle.reset();
    controller->engage("the menu-bar panel", false, false);
    ASSERT_TRUE(controller->engaged());
    pump();
    EXPECT_TRUE(covers.last.capsLock);
    EXPECT_TRUE(logged("gate live true; idle watch off;"));
    platform::HeldInput caps;
    caps.kind = platform::HeldInput::Kind::keyDown;
    caps.detail = 66; // Caps Lock
    caps.capsLock = false;
    controller->gate().held(caps);
    pump();
    EXPECT_FALSE(covers.last.capsLock);
    controller->release("done");
}

TEST_F(LockControllerTest, AGateThatCannotStartLeavesTheLockDownAndAsksForTheSystemLock)
{
    gateStarts = false;
    controller->engage("the menu-bar menu", false, false);
    EXPECT_FALSE(controller->engaged());
    EXPECT_FALSE(flag()); // no locked flag was ever written
    EXPECT_TRUE(
        logged("the input gate could not start (no display); using the desktop's lock screen instead"));
    EXPECT_TRUE(test::pumpUntil([&] { return lockScreenCalls.load() == 1; }, std::chrono::seconds(5)));
}

TEST_F(LockControllerTest, ThePowerRuleDecidesWhoMayLockOnBattery)
{
    using P = platform::PowerSource;
    struct Row {
        bool hasBattery;
        P source;
        int percent;
        bool viewer;
        bool allowed;
    };
    // A battery whose source cannot be read is a failed reading: 0 % off the charger, refused
    // even with a viewer that would allow 90 %.
    const Row rows[] = { { false, P::unknown, 0, false, true }, { true, P::charger, 75, false, true },
        { true, P::charger, 74, false, false }, { true, P::battery, 100, false, false },
        { true, P::battery, 40, true, true }, { true, P::battery, 39, true, false },
        { true, P::unknown, 90, true, false }, { true, P::unknown, 100, false, false } };
    for (const auto& r : rows) {
        platform::BatteryState b;
        b.hasBattery = r.hasBattery;
        b.providing = r.source;
        b.percent = r.percent;
        EXPECT_EQ(KovraLockPower::from(b).mayEngage(r.viewer), r.allowed)
            << r.percent << "% viewer " << r.viewer;
    }
    // The controller applies that same rule: an unreadable source refuses a viewer's request, in
    // the reading's own words.
    battery.hasBattery = true;
    battery.providing = P::unknown;
    battery.percent = 90;
    viewer = true;
    controller->engage("Sam's laptop", true, false);
    EXPECT_FALSE(controller->engaged());
    EXPECT_TRUE(logged("refused Sam's laptop, on battery at 0%; it needs the charger at 75% or more"));
    // A viewer's refused request is told and announced; it never asks for the system lock.
    battery.hasBattery = true;
    battery.providing = P::battery;
    battery.percent = 30;
    viewer = true;
    controller->engage("Pat's iPad", true, false);
    EXPECT_FALSE(controller->engaged());
    EXPECT_TRUE(logged("refused Pat's iPad, on battery at 30%; it needs the charger at 75% or more"));
    EXPECT_EQ(lockScreenCalls.load(), 0);
    // A local one goes to the system lock; when that cannot lock, the app's own lock goes up.
    lockScreenWorks = false;
    controller->engage("the menu-bar menu", false, false);
    EXPECT_TRUE(test::pumpUntil([&] { return controller->engaged(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(logged("engaging (the menu-bar menu, and the desktop's lock screen could not be engaged)"));
    controller->release("done");
}

TEST_F(LockControllerTest, TheRightPasswordReleasesAndWrongOnesGrowTheWait)
{
    controller->engage("the menu-bar panel", false, false);
    type("wrong");
    EXPECT_EQ(covers.last.dots, 5);
    for (int i = 1; i <= 3; ++i) {
        type("wrong");
        ASSERT_TRUE(submitAndWait());
        EXPECT_EQ(controller->backoff().failures, i);
        EXPECT_EQ(covers.last.message, i < 4 ? "That password is not right. Try again." : "");
    }
    EXPECT_TRUE(logged("unlock attempt at the computer failed (3 in a row)"));
    type("wrong");
    ASSERT_TRUE(submitAndWait());
    EXPECT_EQ(covers.last.message, "Too many tries. Try again in 5 second(s).");
    EXPECT_TRUE(covers.last.messageIsWarning);
    // While waiting, letters do not type and Return tries nothing.
    type("right horse");
    EXPECT_EQ(covers.last.dots, 0);
    press(36);
    EXPECT_EQ(controller->backoff().failures, 4);
    EXPECT_EQ(covers.last.message, "Too many tries. Try again in 5 second(s).");
    clock += 5;
    type("right horse");
    EXPECT_EQ(covers.last.dots, 11);
    ASSERT_TRUE(submitAndWait());
    EXPECT_FALSE(controller->engaged());
    EXPECT_TRUE(logged("unlocked at the computer with the account password"));
    EXPECT_TRUE(logged("RELEASED (unlocked at the computer)"));
}

// One password is checked at a time: a Return while a check runs tries nothing and keeps what was
// typed, so the wait after a wrong password always comes before the next try.
TEST_F(LockControllerTest, AReturnWhileAPasswordIsCheckedTriesNothing)
{
    controller->engage("the menu-bar panel", false, false);
    checkHold->set(true);
    type("nope");
    press(36);
    ASSERT_TRUE(test::pumpUntil([&] { return checkHold->count() == 1; }, std::chrono::seconds(5)));
    for (const char* guess : { "nope2", "nope3", "right horse" }) {
        type(guess);
        press(36);
    }
    EXPECT_EQ(covers.last.dots, 5 + 5 + 11) << "the typed guesses stay in the field";
    int verdicts = 0;
    auto c = QObject::connect(controller.get(), &KovraLockController::checked, [&](bool) { ++verdicts; });
    checkHold->set(false);
    ASSERT_TRUE(test::pumpUntil([&] { return verdicts >= 1; }, std::chrono::seconds(5)));
    QObject::disconnect(c);
    EXPECT_EQ(checkHold->count(), 1);
    EXPECT_EQ(controller->backoff().failures, 1);
    EXPECT_TRUE(controller->engaged());
    EXPECT_EQ(covers.last.dots, 21);
    EXPECT_EQ(covers.last.message, "That password is not right. Try again.");
    press(9); // Escape empties the field
    type("right horse");
    ASSERT_TRUE(submitAndWait());
    EXPECT_FALSE(controller->engaged());
}

// The same through the real PAM library: a private "kovra-lock" service whose module checks a test
// password file (pam_matrix), never the machine's own set-up.
class LockControllerPamTest : public LockControllerTest {
protected:
    void SetUp() override
    {
        constexpr const char* matrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
        if (access(matrix, R_OK) != 0)
            GTEST_SKIP() << "pam_matrix (libpam-wrapper) is not installed";
        LockControllerTest::SetUp();
        const std::filesystem::path pam = folder / "pam";
        std::filesystem::create_directories(pam);
        const passwd* me = getpwuid(getuid());
        ASSERT_TRUE(me);
        std::ofstream(pam / "passdb") << me->pw_name << ":right horse:kovra-lock\n";
        std::ofstream(pam / "kovra-lock")
            << "auth required " << matrix << " passdb=" << (pam / "passdb").string() << "\naccount required "
            << matrix << " passdb=" << (pam / "passdb").string() << "\n";
        KovraLockController::Dependencies d;
        d.flagFolder = folder;
        d.uptime = [this] { return clock; };
        d.log = [this](const std::string& line) { lines.push_back(line); };
        d.makeCovers = [this] { return std::make_unique<RecordingCovers>(covers, [] { return true; }); };
        d.startGate = [](platform::InputGate::Sink, std::string*) -> std::unique_ptr<platform::InputGate> {
            return std::make_unique<IdleGate>();
        };
        d.checkPassword = [pam](std::string& pw) {
            platform::PasswordCheckSetup setup;
            setup.configFolder = pam;
            return platform::PasswordCheck::verify(pw, setup);
        };
        d.lockScreen = [] { return platform::ScreenLockOutcome { false, "none here" }; };
        d.battery = [] { return platform::BatteryState {}; };
        d.holdAwake = [] { return 1u; };
        d.releaseAwake = [](uint32_t) {};
        d.excludeFromCapture = [](std::set<uint32_t>) {};
        d.biometrics = bio;
        d.secureInput = [this] { return secure; };
        d.engineRemoteAge = [this] { return engineAge; };
        d.strictSecureInput = [this] { return strict; };
        d.mode = [this] { return mode; };
        d.currentTrust = [this](double) { return trust; };
        d.lostTrustAgo = [this] { return lostAgo; };
        d.localIdle = [this] { return localIdle; };
        d.systemLocked = [this] { return systemLocked.load(); };
        d.idleMinutesSetting = [this] { return idleMinutes; };
        d.bootedAt = [this] { return bootedAt; };
        d.watchdogAlive = [this] { return watchdogRuns.load(); };
        d.watchdogNeedsRepair = [this] { return !watchdogRuns.load(); };
        d.services = services;
        d.mayRegisterWatchdog = installedCopy;
        d.grabHotKey = [this](std::function<void()> pressed, std::string*) -> std::shared_ptr<void> {
            hotKey = std::move(pressed);
            return std::make_shared<int>(1);
        };
        controller = std::make_unique<KovraLockController>(std::move(d));
    }
};

TEST_F(LockControllerPamTest, TheAccountPasswordThroughPamReleasesAndWrongOnesGrowTheWait)
{
    controller->engage("the menu-bar panel", false, false);
    for (int i = 1; i <= 4; ++i) {
        type("right hors");
        ASSERT_TRUE(submitAndWait());
    }
    EXPECT_EQ(controller->backoff().failures, 4);
    EXPECT_EQ(covers.last.message, "Too many tries. Try again in 5 second(s).");
    clock += 5;
    type("right horse");
    ASSERT_TRUE(submitAndWait());
    EXPECT_FALSE(controller->engaged());
    EXPECT_TRUE(logged("RELEASED (unlocked at the computer)"));
}

TEST_F(LockControllerTest, TenWrongPasswordsHandOverOnlyWhenTheSystemLockConfirms)
{
    lockScreenWorks = false;
    controller->engage("the menu-bar panel", false, false);
    for (int i = 0; i < 10; ++i) {
        clock += 1000; // past every wait
        type("nope");
        ASSERT_TRUE(submitAndWait());
    }
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            return logged(
                "fail-safe: 10 wrong passwords in a row; the desktop's lock screen COULD NOT BE ENGAGED");
        },
        std::chrono::seconds(5)));
    EXPECT_TRUE(controller->engaged()); // nothing else holds the computer: the host lock stays
    EXPECT_FALSE(logged("the desktop's lock screen engaged"));
    lockScreenWorks = true;
    clock += 1000;
    type("nope");
    ASSERT_TRUE(submitAndWait());
    EXPECT_TRUE(test::pumpUntil([&] { return !controller->engaged(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(logged("fail-safe: 11 wrong passwords in a row; the desktop's lock screen engaged"));
    EXPECT_TRUE(logged("RELEASED (handed to the desktop's lock screen: 11 wrong passwords in a row)"));
}

TEST_F(LockControllerTest, ClicksOnTheSubmitZoneSubmitAndActivityWakesTheField)
{
    controller->engage("Settings", false, false);
    platform::HeldInput down;
    down.kind = platform::HeldInput::Kind::buttonDown;
    down.detail = 1;
    down.x = 20;
    controller->gate().held(down);
    pump();
    EXPECT_TRUE(covers.last.fieldAwake);
    EXPECT_TRUE(logged("the first click at the computer landed on: field"));
    type("right horse");
    bool done = false;
    QObject::connect(controller.get(), &KovraLockController::checked, [&](bool) { done = true; });
    down.x = 900;
    controller->gate().held(down);
    ASSERT_TRUE(test::pumpUntil([&] { return done; }, std::chrono::seconds(5)));
    EXPECT_FALSE(controller->engaged());
    EXPECT_EQ(controller->gate().counts().held, 13);
}

TEST_F(LockControllerTest, AViewerLocksAndReleasesThroughTheBridge)
{
    EXPECT_FALSE(KovraLockBridge::available());
    EXPECT_FALSE(KovraLockBridge::request(true, "x"));
    controller->start();
    ASSERT_TRUE(KovraLockBridge::available());
    int announced = 0;
    auto token = KovraLockBridge::observe([&] { ++announced; });
    ASSERT_TRUE(KovraLockBridge::request(true, ""));
    ASSERT_TRUE(
        test::pumpUntil([&] { return controller->engaged() && announced == 1; }, std::chrono::seconds(5)))
        << controller->engaged() << " " << announced;
    EXPECT_TRUE(logged("engaging (a Kovra viewer)"));
    EXPECT_TRUE(KovraLockBridge::isEngaged());
    ASSERT_TRUE(KovraLockBridge::request(false, "Pat"));
    ASSERT_TRUE(
        test::pumpUntil([&] { return !controller->engaged() && announced == 2; }, std::chrono::seconds(5)));
    EXPECT_TRUE(logged("RELEASED (released remotely by Pat)"));
    EXPECT_FALSE(KovraLockBridge::isEngaged());
}

// A run that ended while locked, with no watchdog taking over (it would have marked the flag
// unlocked): the next start puts the lock up again and says why on the cover.
TEST_F(LockControllerTest, AFlagLeftLockedByAnotherRunLocksAgainAtStartAndSaysWhy)
{
    KovraLockFlag::write(KovraLockFlag::State { true, 999'999, 1'700'000'050, 1'700'000'000, std::nullopt },
        KovraLockFlag::lockFile(folder));
    controller->start();
    EXPECT_TRUE(controller->engaged());
    EXPECT_TRUE(logged("a previous run ended while locked (pid 999999); Kovra Lock is on again"));
    EXPECT_TRUE(logged("engaging (a previous run ended while Kovra Lock was on)"));
    EXPECT_EQ(covers.last.message, "Kovra Desktop stopped while locked; locked again");
    const auto f = flag();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->locked);
    EXPECT_EQ(f->pid, int32_t(getpid())) << "the flag is this run's, for its watchdog to guard";
    EXPECT_EQ(lockScreenCalls.load(), 0);
    controller->release("done");
}

TEST_F(LockControllerTest, AGateThatDiesWhileEngagedHandsOver)
{
    controller->engage("the menu-bar panel", false, false);
    gate->alive = false;
    gateStarts = false; // a fresh gate cannot start either
    clock += 1.5;
    controller->tick();
    EXPECT_TRUE(test::pumpUntil([&] { return !controller->engaged(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(logged(
        "fail-safe: the input gate went down and would not come back; the desktop's lock screen engaged"));
}

TEST_F(LockControllerTest, WithoutAReaderTouchIdIsLoggedOnceAndRetriedQuietly)
{
    controller->engage("the menu-bar panel", false, false);
    EXPECT_FALSE(covers.last.touchID);
    for (int i = 0; i < 10; ++i) {
        clock += 1;
        controller->tick();
    }
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                  [](const std::string& l) {
                      return l == "kovra lock: fingerprint reader not listening: no fingerprint reader";
                  }),
        1);
    controller->release("done");
}

TEST_F(LockControllerTest, ATouchIdReadUnlocksAndAnEndedOneIsStartedAgainByTheTick)
{
    bio->setReader(true);
    controller->engage("the menu-bar panel", false, false);
    EXPECT_TRUE(logged("fingerprint reader listening"));
    EXPECT_TRUE(covers.last.touchID);
    ASSERT_NE(bio->listening(), 0u);
    // A read that ends (a mismatch) disarms; the tick starts the next one 2 s later.
    ASSERT_TRUE(bio->finish(false, "no match"));
    pump();
    EXPECT_TRUE(logged("fingerprint read ended: no match"));
    EXPECT_FALSE(covers.last.touchID);
    clock += 1.1;
    controller->tick();
    EXPECT_EQ(bio->listening(), 0u);
    clock += 1.1;
    controller->tick();
    ASSERT_NE(bio->listening(), 0u);
    EXPECT_TRUE(covers.last.touchID);
    ASSERT_TRUE(bio->finish(true));
    pump();
    EXPECT_FALSE(controller->engaged());
    EXPECT_TRUE(logged("unlocked at the computer with a fingerprint"));
    EXPECT_TRUE(logged("RELEASED (fingerprint)"));
}

TEST_F(LockControllerTest, SomeoneArrivingRestartsAnOlderReadAfterAGapAndStaleAnswersAreIgnored)
{
    bio->setReader(true);
    controller->engage("the menu-bar panel", false, false);
    const uint64_t first = bio->listening();
    clock += 1; // a read 1 s old is left alone
    controller->noteLocalActivity();
    EXPECT_EQ(bio->listening(), first);
    EXPECT_FALSE(logged("fingerprint read started again"));
    // The field sleeps again after 30 s; an arrival then restarts the read.
    clock += 31;
    controller->tick();
    EXPECT_FALSE(covers.last.fieldAwake);
    controller->noteLocalActivity();
    EXPECT_TRUE(logged("fingerprint read started again (someone arrived at the computer)"));
    EXPECT_EQ(bio->listening(), 0u); // the old read is gone at once, the new one 0.8 s later
    ASSERT_TRUE(test::pumpUntil([&] { return bio->listening() != 0; }, std::chrono::seconds(3)));
    EXPECT_NE(bio->listening(), first);
    // Ten minutes on, the read is started again without a second line.
    clock += 600;
    controller->tick();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                  [](const std::string& l) {
                      return l.find("fingerprint read started again") != std::string::npos;
                  }),
        1);
    ASSERT_TRUE(test::pumpUntil([&] { return bio->listening() != 0; }, std::chrono::seconds(3)));
    // After a release, a read's late success unlocks nothing.
    controller->release("done");
    EXPECT_FALSE(bio->finish(true)); // release cancelled it
    controller->engage("again", false, false);
    EXPECT_TRUE(controller->engaged());
    controller->release("done");
}

} // namespace
} // namespace kovra
