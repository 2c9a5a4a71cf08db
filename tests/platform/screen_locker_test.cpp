// ScreenLocker against the stand-in logind on a private D-Bus bus: the lock counts only once the
// session's LockedHint turns true; a refusal and a locker that never confirms are not engaged.
#include "kovra_build_paths.h"
#include "platform/screen_locker.h"

#include <QCoreApplication>
#include <QProcess>
#include <gtest/gtest.h>

#include <chrono>

namespace kovra::platform {
namespace {

using namespace std::chrono_literals;

bool readLine(QProcess& p, QByteArray& into, const QByteArray& want)
{
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        p.waitForReadyRead(100);
        into += p.readAll();
        if (into.contains(want))
            return true;
    }
    return false;
}

TEST(ScreenLocker, CountsTheLockOnlyWhenTheSessionSaysItIsLocked)
{
    QProcess bus;
    bus.start("dbus-daemon", { "--session", "--nofork", "--print-address" });
    QByteArray address;
    if (!bus.waitForStarted(5000) || !readLine(bus, address, "\n"))
        GTEST_SKIP() << "dbus-daemon did not start";
    address = address.trimmed();
    struct Case {
        const char* mode;
        bool engaged;
        const char* detail;
    };
    const Case cases[] = { { "confirm", true, "" }, { "refuse", false, "refused: refused by the test" },
        { "silent", false, "the session did not report itself locked within 1 s" } };
    for (const auto& c : cases) {
        QProcess logind;
        logind.start(KOVRA_FAKE_LOGIND_PATH, { "--bus", QString::fromUtf8(address), "--mode", c.mode });
        QByteArray out;
        ASSERT_TRUE(logind.waitForStarted(5000) && readLine(logind, out, "ready")) << c.mode;
        auto locker = createScreenLocker(address.toStdString());
        EXPECT_EQ(locker->isLocked(), false) << c.mode;
        const auto started = std::chrono::steady_clock::now();
        const auto outcome = locker->lockNow(1s);
        EXPECT_EQ(outcome.engaged, c.engaged) << c.mode;
        EXPECT_EQ(outcome.detail, c.detail) << c.mode;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.mode;
        EXPECT_EQ(locker->isLocked(), c.engaged) << c.mode;
        EXPECT_TRUE(readLine(logind, out, "LockSession c1")) << c.mode;
        logind.kill();
        logind.waitForFinished(3000);
    }
    bus.kill();
    bus.waitForFinished(3000);
}

TEST(ScreenLocker, WithoutLogindNothingIsEngaged)
{
    QProcess bus;
    bus.start("dbus-daemon", { "--session", "--nofork", "--print-address" });
    QByteArray address;
    if (!bus.waitForStarted(5000) || !readLine(bus, address, "\n"))
        GTEST_SKIP() << "dbus-daemon did not start";
    auto locker = createScreenLocker(address.trimmed().toStdString());
    const auto outcome = locker->lockNow(1s);
    EXPECT_FALSE(outcome.engaged);
    EXPECT_EQ(outcome.detail, "no logind session for this user");
    EXPECT_EQ(locker->isLocked(), std::nullopt);
    bus.kill();
    bus.waitForFinished(3000);
}

} // namespace
} // namespace kovra::platform
