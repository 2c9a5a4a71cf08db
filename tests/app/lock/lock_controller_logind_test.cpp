// The hand-over to the desktop's lock screen through the stand-in logind on a private bus, and
// the watchdog confirmation with the real kovra-sentinel beating into the lock's folder.
#include "kovra_build_paths.h"
#include "lock_controller_fixture.h"

#include <QProcess>

namespace kovra {
namespace {

class LockHandOverTest : public test::LockControllerTest {
protected:
    void SetUp() override
    {
        bus.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address") });
        if (!bus.waitForStarted(5000)
            || !test::pumpUntil([&] { return bus.canReadLine(); }, std::chrono::seconds(5)))
            GTEST_SKIP() << "dbus-daemon did not start";
        address = QString::fromUtf8(bus.readLine()).trimmed().toStdString();
        LockControllerTest::SetUp();
    }
    void adjust(KovraLockController::Dependencies& d) override
    {
        d.lockScreen
            = [a = address] { return platform::createScreenLocker(a)->lockNow(std::chrono::seconds(3)); };
        // The hand-over is watched through the same logind's LockedHint, as the program reads it.
        d.systemLocked = [a = address] { return platform::createScreenLocker(a)->isLocked().value_or(false); };
        if (realWatchdog)
            d.watchdogAlive = {}; // the heartbeat file in the lock's folder
    }
    void TearDown() override
    {
        LockControllerTest::TearDown();
        for (QProcess* p : { &sentinel, &logind, &bus }) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(3000);
            }
        }
    }
    bool startLogind(const QString& mode)
    {
        logind.setProcessChannelMode(QProcess::MergedChannels);
        logind.start(QStringLiteral(KOVRA_FAKE_LOGIND_PATH),
            { QStringLiteral("--bus"), QString::fromStdString(address), QStringLiteral("--mode"), mode });
        QByteArray out;
        return logind.waitForStarted(5000) && test::pumpUntil([&] {
            out += logind.readAll();
            return out.contains("ready");
        });
    }

    void handOverAfterTenWrongPasswords()
    {
        controller->engage("the menu-bar menu", false, false);
        for (int i = 0; i < 10; ++i) {
            clock += 1000; // past every wait
            type("wrong");
            ASSERT_TRUE(submitAndWait());
        }
    }

    QProcess bus, logind, sentinel;
    std::string address;
    bool realWatchdog = false;
};

TEST_F(LockHandOverTest, AConfirmedSystemLockReleasesTheHostLockASecondLater)
{
    ASSERT_TRUE(startLogind(QStringLiteral("confirm")));
    handOverAfterTenWrongPasswords();
    ASSERT_TRUE(
        test::pumpUntil([&] { return logged("fail-safe: 10 wrong passwords in a row; the desktop's lock screen engaged"); },
            std::chrono::seconds(6)));
    EXPECT_TRUE(controller->engaged()) << "the covers stay one more second";
    EXPECT_TRUE(test::pumpUntil([&] { return !controller->engaged(); }, std::chrono::seconds(3)));
    EXPECT_TRUE(logged("RELEASED (handed to the desktop's lock screen: 10 wrong passwords in a row)"));
}

TEST_F(LockHandOverTest, ASilentLockerLeavesTheHostLockUpAndSaysWhy)
{
    ASSERT_TRUE(startLogind(QStringLiteral("silent")));
    handOverAfterTenWrongPasswords();
    ASSERT_TRUE(test::pumpUntil(
        [&] { return logged("fail-safe: 10 wrong passwords in a row; the desktop's lock screen COULD NOT BE ENGAGED ("); },
        std::chrono::seconds(6)));
    test::pumpUntil([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_TRUE(controller->engaged());
    EXPECT_EQ(covers.tearDowns, 0);
}

class LockSentinelLinkTest : public LockHandOverTest {
protected:
    void SetUp() override
    {
        realWatchdog = true;
        LockHandOverTest::SetUp();
    }
};

TEST_F(LockSentinelLinkTest, TheWatchdogIsConfirmedWhileItRunsAndAStoppedOneHandsOver)
{
    ASSERT_TRUE(startLogind(QStringLiteral("confirm")));
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KOVRA_LOGIND_BUS"), QString::fromStdString(address));
    env.remove(QStringLiteral("DISPLAY"));
    sentinel.setProcessEnvironment(env);
    sentinel.start(QStringLiteral(KOVRA_SENTINEL_PATH),
        { QStringLiteral("--data-dir"), QString::fromStdString(folder.string()), QStringLiteral("--log-file"),
            QString::fromStdString((folder / "watchdog.log").string()) });
    ASSERT_TRUE(sentinel.waitForStarted(5000));
    ASSERT_TRUE(test::pumpUntil([&] { return std::filesystem::exists(KovraLockFlag::watchdogFile(folder)); },
        std::chrono::seconds(5)));
    controller->engage("the menu-bar menu", false, false);
    EXPECT_TRUE(test::pumpUntil([&] { return logged("watchdog confirmed"); }, std::chrono::seconds(5)));
    controller->release("next");

    sentinel.kill();
    sentinel.waitForFinished(3000);
    lines.clear();
    test::pumpUntil([] { return false; }, std::chrono::milliseconds(3200)); // its heartbeat goes stale
    controller->engage("the menu-bar menu", false, false);
    clock += 10.5;
    EXPECT_TRUE(test::pumpUntil([&] { return !controller->engaged(); }, std::chrono::seconds(8)));
    EXPECT_FALSE(logged("watchdog confirmed"));
    EXPECT_TRUE(logged("fail-safe: the watchdog was not running; the desktop's lock screen engaged"));
}

} // namespace
} // namespace kovra
