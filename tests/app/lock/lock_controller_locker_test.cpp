// The hand-over to a real lock screen: i3lock under xss-lock on a private Xvfb, xss-lock answering
// the stand-in logind on a private bus (its system bus), i3lock's password checked by pam_matrix.
// Its lock screen is killed, or unlocked with the password, after Kovra Lock handed the computer to
// it and after kovra-sentinel's fail-safe did.
#include "kovra_build_paths.h"
#include "lock_controller_fixture.h"
#include "platform/lock_screen_process.h"
#include "platform/process_runner.h"
#include "platform/process_table.h"
#include "support/xss_lock_ready.h"
#include "support/xvfb_server.h"

#include <QFile>

#include <csignal>
#include <fstream>

namespace kovra {
namespace {

using F = KovraLockFlag;

constexpr const char* pamMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
constexpr const char* pamWrapper = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so";

std::unique_ptr<platform::ChildProcess> start(platform::ProcessSpec job, const std::string& output = {})
{
    job.outputFile = output;
    try {
        return platform::ChildProcess::start(job);
    } catch (const platform::ProcessError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return nullptr;
    }
}

QByteArray readAll(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool installed(const char* program)
{
    return platform::runProcess(
        { "sh", { "-c", std::string("command -v ") + program } }, std::chrono::seconds(5))
        .status.succeeded();
}

// Whether this kernel keeps how a process ended with its pidfd (the only word of how a lock screen
// that is not our child ended); a child that exits with 3 shows it.
bool kernelKeepsExitStatus()
{
    auto child = start({ "sh", { "-c", "sleep 0.3; exit 3" } });
    if (!child)
        return false;
    auto held = platform::PeerProcess::ofPid(child->pid());
    child->waitFor(std::chrono::seconds(5));
    return held && held->end() == platform::ProcessEnd { false, 3 };
}

// Ends a locker this case started, and the helpers it started in process groups of their own
// (xsecurelock's saver and password prompt, and the placeholders that keep their groups): a locker
// killed outright leaves them running.
void endLocker(pid_t locker, int signal)
{
    std::vector<pid_t> groups;
    std::vector<std::int32_t> family { locker };
    for (size_t i = 0; i < family.size(); ++i) {
        for (const auto child : platform::ProcessTable::children(family[i]))
            family.push_back(child);
        const pid_t group = getpgid(pid_t(family[i]));
        if (i > 0 && group > 0 && group != getpgrp())
            groups.push_back(group);
    }
    kill(locker, signal);
    // Gone, or a zombie its parent has yet to reap.
    const auto ended = [locker] {
        std::ifstream in("/proc/" + std::to_string(locker) + "/stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
    };
    test::pumpUntil(ended, std::chrono::seconds(5));
    for (const pid_t group : groups)
        kill(-group, SIGKILL);
}

// A desktop with a screen locker: Xvfb, a bus with the stand-in logind, and xss-lock running
// the locker (i3lock -n unless told) whenever logind asks the session to lock.
class LockerDesk {
public:
    // Each program's start, bounded for a loaded machine: a bus, a stand-in and xss-lock each
    // start in well under a second idle, but beside other builds on two cores one has taken past
    // the 5 s bound once used. The bound only ends a start that never comes.
    static constexpr std::chrono::seconds startBound { 30 };

    bool start(
        const std::filesystem::path& folder, const std::vector<std::string>& locker = { "i3lock", "-n" })
    {
        folder_ = folder;
        if (!xvfb.ok())
            return fail("Xvfb did not start");
        const std::string busOut = (folder / "bus.out").string();
        bus = kovra::start({ "dbus-daemon", { "--session", "--nofork", "--print-address" } }, busOut);
        if (!bus || !test::pumpUntil([&] { return readAll(busOut).contains('\n'); }, startBound))
            return fail("the session bus did not print its address");
        address = readAll(busOut).split('\n').first().trimmed().toStdString();
        logind = kovra::start({ KOVRA_FAKE_LOGIND_PATH, { "--bus", address, "--mode", "confirm" } },
            (folder / "logind.out").string());
        if (!logind
            || !test::pumpUntil(
                [&] { return readAll((folder / "logind.out").string()).contains("ready"); }, startBound))
            return fail("the stand-in logind did not say ready");
        // i3lock checks its password through PAM service "i3lock", here pam_matrix's test file.
        const auto pam = folder / "pam";
        std::filesystem::create_directories(pam);
        const passwd* me = getpwuid(getuid());
        std::ofstream(pam / "passdb") << me->pw_name << ":right horse:i3lock\n";
        std::ofstream(pam / "i3lock")
            << "auth required " << pamMatrix << " passdb=" << (pam / "passdb").string()
            << "\naccount required " << pamMatrix << " passdb=" << (pam / "passdb").string() << "\n";
        auto env = platform::currentEnvironment();
        env["DISPLAY"] = xvfb.display();
        env["DBUS_SYSTEM_BUS_ADDRESS"] = address;
        env["PAM_WRAPPER"] = "1";
        env["PAM_WRAPPER_SERVICE_DIR"] = pam.string();
        env["LD_PRELOAD"] = pamWrapper;
        std::vector<std::string> arguments = { "--" };
        arguments.insert(arguments.end(), locker.begin(), locker.end());
        xssLock = kovra::start({ "xss-lock", arguments, env }, (folder / "xss-lock.out").string());
        // xss-lock is ready once it asked logind for its session and watches it.
        if (!xssLock
            || !test::pumpUntil(
                [&] { return readAll((folder / "logind.out").string()).contains("GetSessionByPID"); },
                startBound))
            return fail("xss-lock did not ask logind for its session");
        if (!test::pumpUntil(
                [&] {
                    return test::xssLockWatchesSession(QString::fromStdString(address), pid_t(xssLock->pid()),
                        QStringLiteral("/org/freedesktop/login1/session/c1"));
                },
                startBound)
            || !test::pumpUntil(test::QuietProcess(pid_t(xssLock->pid())), startBound))
            return fail("xss-lock did not watch the session logind gave it and settle");
        return true;
    }
    /// The lock screen's process once its window covers the screen.
    std::shared_ptr<platform::PeerProcess> waitForLocker()
    {
        std::shared_ptr<platform::PeerProcess> locker;
        test::pumpUntil([&] { return (locker = platform::findLockScreenProcess(xvfb.display())) != nullptr; },
            std::chrono::seconds(10));
        return locker;
    }
    /// Types at the lock screen as the person at this computer would (XTEST).
    bool typePassword(const std::string& password)
    {
        auto env = platform::currentEnvironment();
        env["DISPLAY"] = xvfb.display();
        return platform::runProcess(
                   { "xdotool", { "type", "--delay", "30", password }, env }, std::chrono::seconds(10))
                   .status.succeeded()
            && platform::runProcess({ "xdotool", { "key", "Return" }, env }, std::chrono::seconds(10))
                   .status.succeeded();
    }
    QByteArray logindOut() const { return readAll((folder_ / "logind.out").string()); }

    test::XvfbServer xvfb { 800, 600 };
    std::string address;
    std::unique_ptr<platform::ChildProcess> bus, logind, xssLock;

    /// Which program did not start (empty when all did).
    std::string failure;

private:
    bool fail(std::string what)
    {
        failure = std::move(what);
        return false;
    }
    std::filesystem::path folder_;
};

bool lockerToolsMissing(std::string* what)
{
    for (const char* program : { "i3lock", "xss-lock", "xdotool", "dbus-daemon" }) {
        if (!installed(program)) {
            *what = std::string(program) + " is not installed";
            return true;
        }
    }
    if (access(pamMatrix, R_OK) != 0 || access(pamWrapper, R_OK) != 0) {
        *what = "pam_matrix (libpam-wrapper) is not installed";
        return true;
    }
    return false;
}

class LockerHandOverTest : public test::LockControllerTest {
protected:
    void SetUp() override
    {
        std::string missing;
        if (lockerToolsMissing(&missing))
            GTEST_SKIP() << missing;
        deskFolder = deskDir.path().toStdString();
        ASSERT_TRUE(desk.start(deskFolder, locker_))
            << "the desktop with its screen locker did not start: " << desk.failure;
        LockControllerTest::SetUp();
    }
    void adjust(KovraLockController::Dependencies& d) override
    {
        d.lockScreen = [a = desk.address] {
            return platform::createScreenLocker(a)->lockNow(std::chrono::seconds(3));
        };
        d.systemLocked
            = [a = desk.address] { return platform::createScreenLocker(a)->isLocked().value_or(false); };
        d.findLockScreen
            = [display = desk.xvfb.display()] { return platform::findLockScreenProcess(display); };
        d.tellViewers = [this](const std::string& text) { toldViewers.push_back(text); };
        d.tellHere = [this](const std::string& text) { toldHere.push_back(text); };
    }
    void TearDown() override
    {
        LockControllerTest::TearDown();
        desk.xssLock.reset(); // i3lock ends with its X server
    }
    // Ten wrong passwords at the cover hand the computer to the desktop's lock screen.
    std::shared_ptr<platform::PeerProcess> handOver()
    {
        controller->engage("the menu-bar menu", false, false);
        for (int i = 0; i < 10; ++i) {
            clock += 1000; // past every wait
            type("wrong");
            if (!submitAndWait())
                return nullptr;
        }
        if (!test::pumpUntil([&] { return !controller->engaged(); }, std::chrono::seconds(8)))
            return nullptr;
        auto locker = desk.waitForLocker();
        if (!locker
            || !test::pumpUntil(
                [&] {
                    return logged(
                        "the desktop's lock screen is i3lock (pid " + std::to_string(locker->pid()) + ")");
                },
                std::chrono::seconds(5)))
            return nullptr;
        return locker;
    }

    QTemporaryDir deskDir;
    std::filesystem::path deskFolder;
    std::vector<std::string> locker_ { "i3lock", "-n" }; // what xss-lock runs
    LockerDesk desk;
    std::vector<std::string> toldViewers, toldHere;
};

TEST_F(LockerHandOverTest, AKilledLockScreenPutsKovraLockBackOnAndTellsTheViewers)
{
    const auto locker = handOver();
    ASSERT_TRUE(locker) << "the hand-over did not reach i3lock";
    EXPECT_TRUE(controller->handedOver());
    const int buildsBefore = covers.builds;
    const std::string name = "i3lock (pid " + std::to_string(locker->pid()) + ")";
    kill(locker->pid(), SIGTERM); // nobody typed a password
    ASSERT_TRUE(test::pumpUntil([&] { return controller->engaged(); }, std::chrono::seconds(8)))
        << "the host was left open after its lock screen was killed";
    EXPECT_TRUE(desk.logindOut().contains("SetLockedHint false"));
    EXPECT_GT(covers.builds, buildsBefore);
    EXPECT_FALSE(controller->handedOver());
    EXPECT_TRUE(flag() && flag()->locked);
    ASSERT_EQ(toldViewers.size(), 1u);
    if (kernelKeepsExitStatus()) {
        EXPECT_TRUE(logged("the desktop's lock screen went away without an unlock (" + name
            + " was ended by signal 15 (SIGTERM), not by an unlock) after Kovra Lock handed this computer to "
              "it "
              "(10 wrong passwords in a row); Kovra Lock is on again"));
        EXPECT_EQ(toldViewers[0],
            "Kovra Lock is on again: the lock screen on this computer went away without being unlocked.");
    } else {
        EXPECT_TRUE(
            logged("whether someone unlocked it cannot be told (how " + name + " ended cannot be read"));
    }
    EXPECT_TRUE(logged("engaging (the desktop's lock screen went away after a hand-over)"));
}

TEST_F(LockerHandOverTest, ThePasswordTypedAtTheLockScreenEndsTheHandOver)
{
    const auto locker = handOver();
    ASSERT_TRUE(locker) << "the hand-over did not reach i3lock";
    ASSERT_TRUE(desk.typePassword("right horse"));
    ASSERT_TRUE(test::pumpUntil([&] { return !controller->handedOver(); }, std::chrono::seconds(10)));
    const std::string name = "i3lock (pid " + std::to_string(locker->pid()) + ")";
    if (kernelKeepsExitStatus()) {
        // i3lock -n exits 0 only after its own password check: the person is in, nothing re-arms.
        EXPECT_TRUE(logged("the desktop's lock screen was unlocked at this computer (" + name
            + " exited after its own unlock); the hand-over ends"));
        EXPECT_FALSE(controller->engaged());
        EXPECT_TRUE(toldViewers.empty());
    } else {
        // Nothing here can tell this unlock from a killed locker: Kovra Lock's own password decides.
        EXPECT_TRUE(controller->engaged());
        EXPECT_TRUE(logged("whether someone unlocked it cannot be told"));
    }
}

// The watchdog's fail-safe hands the session to the same lock screen after the app died; killing
// it brings the lock screen back and leaves word for the app's next start.
class LockerSentinelTest : public LockerHandOverTest {
protected:
    void TearDown() override
    {
        sentinel.reset();
        guarded.reset();
        LockerHandOverTest::TearDown();
    }
    // `blind`: the sentinel cannot read how a process ended (PIDFD_GET_INFO fails in it, as below
    // Linux 6.13).
    std::shared_ptr<platform::PeerProcess> failSafe(bool blind = false)
    {
        auto env = platform::currentEnvironment();
        env["KOVRA_LOGIND_BUS"] = desk.address;
        env.erase("DISPLAY");
        if (blind)
            env["LD_PRELOAD"] = KOVRA_NO_PIDFD_INFO;
        sentinel = start({ KOVRA_SENTINEL_PATH,
            { "--data-dir", folder.string(), "--log-file", watchdogLog(), "--display", desk.xvfb.display() },
            env });
        guarded = start({ "sleep", { "60" } });
        if (!sentinel || !guarded)
            return nullptr;
        F::write(
            F::State { true, int32_t(guarded->pid()), 1e10, 1e10 - 5, std::nullopt }, F::lockFile(folder));
        if (!sentinelSays("guarding Kovra Lock for pid " + std::to_string(guarded->pid())))
            return nullptr;
        guarded->sendSignal(SIGKILL); // the app died while its lock was on
        guarded->waitFor(std::chrono::seconds(3));
        auto locker = desk.waitForLocker();
        if (!locker
            || !sentinelSays(
                "the desktop's lock screen is " + locker_.front() + " (pid " + std::to_string(locker->pid())))
            return nullptr;
        return locker;
    }
    // Killed, the lock screen the fail-safe put up is asked for again, whether or not the sentinel
    // can read how it ended (where it cannot, a person who had unlocked types the password once
    // more), and the app's next start tells what happened; the lock screen put up again, unlocked
    // there, ends it.
    void killTheLockScreenAfterTheFailSafe(bool blind);
    std::string watchdogLog() const { return (deskFolder / "watchdog.log").string(); }
    bool sentinelSays(const std::string& text)
    {
        return test::pumpUntil(
            [&] { return readAll(watchdogLog()).contains(text.c_str()); }, std::chrono::seconds(10));
    }
    std::unique_ptr<platform::ChildProcess> sentinel, guarded;
};

void LockerSentinelTest::killTheLockScreenAfterTheFailSafe(bool blind)
{
    {
        const auto locker = failSafe(blind);
        ASSERT_TRUE(locker) << readAll(watchdogLog()).toStdString();
        const std::string name = "i3lock (pid " + std::to_string(locker->pid()) + ")";
        kill(locker->pid(), SIGTERM);
        const bool told = kernelKeepsExitStatus() && !blind;
        const std::string how = told
            ? "went away without an unlock (" + name + " was ended by signal 15 (SIGTERM), not by an unlock)"
            : "went away, and whether someone unlocked it cannot be told (how " + name
                + " ended cannot be read here (the kernel keeps it from Linux 6.15 on))";
        ASSERT_TRUE(
            sentinelSays("FAIL-SAFE: the desktop's lock screen " + how + "; the lock screen is up again"))
            << readAll(watchdogLog()).toStdString();
        ASSERT_TRUE(F::readBroken(F::brokenFile(folder)));

        // The app's next start tells the person at this computer, once.
        toldHere.clear();
        controller->start();
        ASSERT_EQ(toldHere.size(), 1u);
        EXPECT_NE(
            toldHere[0].find("Kovra Lock was broken while Kovra Desktop was not running"), std::string::npos)
            << toldHere[0];
        EXPECT_NE(toldHere[0].find(how + "; the watchdog put it up again"), std::string::npos) << toldHere[0];
        EXPECT_FALSE(F::readBroken(F::brokenFile(folder)));

        // The lock screen it put up again, unlocked there with the password, ends the fail-safe:
        // where the end cannot be read, after that second unlock.
        const auto again = desk.waitForLocker();
        ASSERT_TRUE(again);
        EXPECT_NE(again->pid(), locker->pid());
        ASSERT_TRUE(sentinelSays("the desktop's lock screen is i3lock (pid " + std::to_string(again->pid())));
        ASSERT_TRUE(desk.typePassword("right horse"));
        const std::string second = "i3lock (pid " + std::to_string(again->pid()) + ")";
        ASSERT_TRUE(
            sentinelSays(told ? "the desktop's lock screen was unlocked at this computer (" + second
                        + " exited after its own unlock); the fail-safe ends"
                              : "FAIL-SAFE: the desktop's lock screen asked for again went away, and whether "
                                "someone unlocked it cannot be told either (how "
                        + second + " ended cannot be read"))
            << readAll(watchdogLog()).toStdString();
        EXPECT_EQ(desk.logindOut().count("LockSession c1"), 2);
    }
}

TEST_F(LockerSentinelTest, AKilledLockScreenAfterTheFailSafeIsAskedForAgainAndToldAtTheNextStart)
{
    killTheLockScreenAfterTheFailSafe(false);
}

TEST_F(LockerSentinelTest, WhereHowTheLockScreenEndedCannotBeReadItIsAskedForAgainToo)
{
    killTheLockScreenAfterTheFailSafe(true);
}

// The lock screen is found the ways the session knows it, whatever its window's size: by the
// override-redirect window that spans the screen (i3lock's covers it whole, xsecurelock's leaves a
// pixel free at each edge) when no xss-lock started it, and as xss-lock's child when one did.
TEST_F(LockerHandOverTest, TheLockScreenIsFoundByItsWindowWhateverItsSize)
{
    struct Case {
        std::vector<std::string> locker;
    };
    const Case cases[] = { { { "i3lock", "-n" } }, { { "xsecurelock" } } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locker.front());
        if (!installed(c.locker.front().c_str())) {
            ADD_FAILURE() << c.locker.front() << " is not installed (scripts/setup-deps installs it)";
            continue;
        }
        auto env = platform::currentEnvironment();
        env["DISPLAY"] = desk.xvfb.display();
        auto started = start({ c.locker.front(), { c.locker.begin() + 1, c.locker.end() }, env },
            (deskFolder / (c.locker.front() + ".out")).string());
        ASSERT_TRUE(started);
        std::shared_ptr<platform::PeerProcess> found;
        EXPECT_TRUE(test::pumpUntil(
            [&] {
                found = platform::findLockScreenProcess(desk.xvfb.display());
                return found && found->pid() == started->pid();
            },
            std::chrono::seconds(10)))
            << "found " << (found ? std::to_string(found->pid()) : "none");
        endLocker(pid_t(started->pid()), SIGTERM);
        started->waitFor(std::chrono::seconds(5));
    }
}

// xsecurelock under xss-lock, after a crash: the fail-safe finds it as xss-lock's child and
// watches it; killed, it is asked for again.
class XsecurelockSentinelTest : public LockerSentinelTest {
protected:
    XsecurelockSentinelTest() { locker_ = { "xsecurelock" }; }
    void TearDown() override
    {
        // The one put up again ends with its helpers before its X server goes.
        if (const auto locker = platform::findLockScreenProcess(desk.xvfb.display()))
            endLocker(pid_t(locker->pid()), SIGTERM);
        LockerSentinelTest::TearDown();
    }
    void SetUp() override
    {
        if (!installed("xsecurelock"))
            GTEST_SKIP() << "xsecurelock is not installed";
        LockerSentinelTest::SetUp();
    }
};

TEST_F(XsecurelockSentinelTest, AKilledXsecurelockAfterTheFailSafeIsAskedForAgain)
{
    const auto locker = failSafe();
    ASSERT_TRUE(locker) << readAll(watchdogLog()).toStdString();
    const std::string name = "xsecurelock (pid " + std::to_string(locker->pid()) + ")";
    endLocker(pid_t(locker->pid()), SIGKILL);
    const std::string how = kernelKeepsExitStatus()
        ? "went away without an unlock (" + name + " was ended by signal 9 (SIGKILL), not by an unlock)"
        : "went away, and whether someone unlocked it cannot be told (how " + name + " ended cannot be read";
    ASSERT_TRUE(sentinelSays("FAIL-SAFE: the desktop's lock screen " + how))
        << readAll(watchdogLog()).toStdString();
    ASSERT_TRUE(sentinelSays("; the lock screen is up again")) << readAll(watchdogLog()).toStdString();
    const auto again = desk.waitForLocker();
    ASSERT_TRUE(again);
    EXPECT_NE(again->pid(), locker->pid());
    EXPECT_TRUE(sentinelSays("the desktop's lock screen is xsecurelock (pid " + std::to_string(again->pid())))
        << readAll(watchdogLog()).toStdString();
}

} // namespace
} // namespace kovra
