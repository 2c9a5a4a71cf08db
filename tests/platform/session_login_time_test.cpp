// The session's login time is the logind session's Timestamp (a stand-in logind here).
#include "kovra_build_paths.h"
#include "platform/session_facts.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <chrono>

namespace kovra {
namespace {

bool readUntil(QProcess& p, QByteArray& into, const QByteArray& want)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        p.waitForReadyRead(100);
        into += p.readAll();
        if (into.contains(want))
            return true;
    }
    return false;
}

TEST(LoginTime, ComesFromTheSessionsTimestamp)
{
    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"), { "--session", "--nofork", "--print-address" });
    QByteArray address;
    if (!bus.waitForStarted(5000) || !readUntil(bus, address, "\n"))
        GTEST_SKIP() << "dbus-daemon did not start";
    address = address.trimmed();
    QProcess logind;
    logind.start(QStringLiteral(KOVRA_FAKE_LOGIND_PATH), { "--bus", QString::fromUtf8(address) });
    QByteArray out;
    ASSERT_TRUE(logind.waitForStarted(5000) && readUntil(logind, out, "ready"));
    qputenv("KOVRA_LOGIND_BUS", address);
    EXPECT_EQ(platform::readSessionLoginTime(), 1'700'000'000);
    logind.kill();
    logind.waitForFinished(3000);
    EXPECT_EQ(platform::readSessionLoginTime(), std::nullopt) << "no logind: no login time";
    qunsetenv("KOVRA_LOGIND_BUS");
    bus.kill();
    bus.waitForFinished(3000);
}

} // namespace
} // namespace kovra
