// Kovra Lock's hand-over to a real lock screen on the road the host runs: kovra-desktop on Xvfb,
// no watchdog (a build-tree copy never registers one), the stand-in logind on a private bus with
// xss-lock running i3lock on the host's display. The lock screen killed, Kovra Lock comes back on
// and the viewer is told.
#include "host_role_fixture.h"
#include "platform/lock_screen_process.h"
#include "platform/process_runner.h"
#include "support/locked_session.h"

#include <csignal>

namespace host_role {
namespace {

class LockHandOverHostTest : public HostRoleTest {
protected:
    static void SetUpTestSuite()
    {
        bus_ = new QProcess;
        logind_ = new QProcess;
        address_ = kovra::test::startLockedSessionBus(*bus_, *logind_, logindReady_);
        hostExtraEnv_ = { { QStringLiteral("KOVRA_LOGIND_BUS"), address_ } };
        HostRoleTest::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        HostRoleTest::TearDownTestSuite();
        hostExtraEnv_.clear();
        kovra::test::endLockedSessionBus(bus_, logind_);
    }
    static int times(const std::string& text)
    {
        const std::string out = hostOutput();
        int n = 0;
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++n;
        return n;
    }

    inline static QProcess* bus_ = nullptr;
    inline static QProcess* logind_ = nullptr;
    inline static QString address_;
    inline static bool logindReady_ = false;
};

TEST_F(LockHandOverHostTest, AKilledLockScreenPutsKovraLockBackOnAndTheViewerIsTold)
{
    for (const char* program : { "i3lock", "xss-lock" }) {
        if (!kovra::platform::runProcess({ "sh", { "-c", std::string("command -v ") + program } }, 5s)
                 .status.succeeded())
            GTEST_SKIP() << program << " is not installed";
    }
    ASSERT_TRUE(logindReady_) << "dbus-daemon or the stand-in logind did not start";
    ASSERT_EQ(host_->state(), QProcess::Running) << hostOutput();
    auto env = kovra::platform::currentEnvironment();
    env["DISPLAY"] = display_->display();
    env["DBUS_SYSTEM_BUS_ADDRESS"] = address_.toStdString();
    auto xssLock = kovra::platform::ChildProcess::start({ "xss-lock", { "--", "i3lock", "-n" }, env });
    ASSERT_TRUE(xssLock);
    waitUntilHostServes();
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(takeFloor(*viewer_)) << hostOutput();

    send(*viewer_, { { "t", "kovraLock" }, { "on", true } });
    ASSERT_TRUE(pumpUntil([&] { return times("kovra lock: ENGAGED on") == 1; }, 20s)) << hostOutput();
    // No watchdog runs: ten seconds on, the host goes to the desktop's lock screen.
    ASSERT_TRUE(pumpUntil(
        [&] { return times("kovra lock: fail-safe: the watchdog was not running; the desktop's lock screen engaged") == 1; }, 30s))
        << hostOutput();
    ASSERT_TRUE(pumpUntil([&] { return times("kovra lock: the desktop's lock screen is i3lock (pid ") == 1; }, 20s))
        << hostOutput();
    ASSERT_TRUE(pumpUntil([&] { return times("kovra lock: RELEASED (handed to the desktop's lock screen") == 1; }, 10s));
    const auto locker = kovra::platform::findLockScreenProcess(display_->display());
    ASSERT_TRUE(locker);
    const size_t hintsBefore = received(*viewer_, "hint").size();
    kill(locker->pid(), SIGKILL); // nobody typed a password

    ASSERT_TRUE(pumpUntil([&] { return times("kovra lock: ENGAGED on") == 2; }, 20s))
        << "the host was left open after its lock screen was killed\n"
        << hostOutput();
    EXPECT_EQ(times("kovra lock: engaging (the desktop's lock screen went away after a hand-over)"), 1);
    EXPECT_TRUE(pumpUntil(
        [&] {
            const auto hints = received(*viewer_, "hint");
            return hints.size() > hintsBefore && hints.back().value("kind", "") == "kovraLock"
                && hints.back().value("message", "").starts_with("Kovra Lock is on again");
        },
        10s))
        << "the viewer was not told";
    EXPECT_TRUE(pumpUntil(
        [&] {
            const auto states = received(*viewer_, "hoststate");
            return !states.empty() && states.back().value("kovraLocked", false);
        },
        10s));
    send(*viewer_, { { "t", "kovraLock" }, { "on", false } });
    EXPECT_TRUE(pumpUntil([&] { return times("kovra lock: RELEASED (released remotely by") == 1; }, 20s));
    xssLock->stop();
}

} // namespace
} // namespace host_role
