// The settle timing's login time is the logind session's Timestamp (a stand-in logind here).
#include "app/host/permission_probes.h"
#include "kovra_build_paths.h"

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

TEST(LoginTime, ComesFromTheSessionsTimestampAndIsNeverNegative)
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
    EXPECT_EQ(VQPermissionProbes::secondsSinceLogin(1'700'000'046), 46);
    EXPECT_EQ(VQPermissionProbes::secondsSinceLogin(1'600'000'000), 0);
    EXPECT_EQ(VQPermissionProbes::screenCaptureSettleRemaining(
                  3600, VQPermissionProbes::secondsSinceLogin(1'700'000'046)),
        134);
    logind.kill();
    logind.waitForFinished(3000);
    EXPECT_EQ(VQPermissionProbes::secondsSinceLogin(1'700'000'046), std::nullopt)
        << "no logind: no login time";
    qunsetenv("KOVRA_LOGIND_BUS");
    bus.kill();
    bus.waitForFinished(3000);
}

TEST(SettleTiming, ThreeMinutesFromTheEarlierOfBootAndLogin)
{
    EXPECT_EQ(VQPermissionProbes::screenCaptureSettleRemaining(100, std::nullopt), 80);
    EXPECT_EQ(VQPermissionProbes::screenCaptureSettleRemaining(3600, 46), 134);
    EXPECT_FALSE(VQPermissionProbes::screenCaptureSettled(3600, 46));
    EXPECT_FALSE(VQPermissionProbes::screenCaptureSettled(145, std::nullopt));
    EXPECT_TRUE(VQPermissionProbes::screenCaptureSettled(600, 600));
    using Pane = VQPermissionProbes::Pane;
    EXPECT_EQ(VQPermissionProbes::paneFor(Pane::accessibility, true, true), Pane::inputMonitoring);
    EXPECT_EQ(VQPermissionProbes::paneFor(Pane::accessibility, true, false), Pane::accessibility);
    EXPECT_EQ(VQPermissionProbes::paneFor(Pane::screenRecording, true, true), Pane::screenRecording);
    EXPECT_FALSE(VQPermissionProbes::fullDiskAccess());
}

} // namespace
} // namespace kovra
