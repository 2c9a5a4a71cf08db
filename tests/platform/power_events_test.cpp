// Sleep and wake from logind's PrepareForSleep signal, on a private bus that stands in for the
// system bus.
#include "platform/linux/logind_power_events.h"
#include "platform/power_events.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

#include <vector>

namespace {

using kovra::platform::LogindPowerEvents;
using kovra::platform::PowerEvent;

class LogindPowerEventsTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            GTEST_SKIP() << "dbus-daemon is not installed";
        daemon_.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1") });
        ASSERT_TRUE(daemon_.waitForStarted(5000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return daemon_.canReadLine(); }, 5000));
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        // Must be set before the process first asks for the system bus.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address_.toUtf8());
    }

    void TearDown() override
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
        daemon_.kill();
        daemon_.waitForFinished(5000);
    }

    QDBusConnection fakeLogind()
    {
        QDBusConnection bus = QDBusConnection::connectToBus(address_, QStringLiteral("fake-logind"));
        EXPECT_TRUE(bus.isConnected());
        EXPECT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.login1")));
        return bus;
    }

    static void emitLogind(QDBusConnection& bus, const char* name, bool starting)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QString::fromLatin1(name));
        signal << starting;
        ASSERT_TRUE(bus.send(signal));
    }
    static void emitPrepareForSleep(QDBusConnection& bus, bool sleeping)
    {
        emitLogind(bus, "PrepareForSleep", sleeping);
    }

    QProcess daemon_;
    QString address_;
};

TEST_F(LogindPowerEventsTest, LogindSignalsBecomeSleepAndWakeUntilCancelled)
{
    EXPECT_FALSE(LogindPowerEvents::available()) << "no logind registered yet";
    QDBusConnection logind = fakeLogind();
    ASSERT_TRUE(LogindPowerEvents::available());

    auto source = kovra::platform::createPowerEvents();
    ASSERT_NE(dynamic_cast<LogindPowerEvents*>(source.get()), nullptr);
    std::vector<PowerEvent> seen;
    source->start([&](PowerEvent event) { seen.push_back(event); });

    // One signal at a time: the bus does not order deliveries across the two subscriptions.
    emitPrepareForSleep(logind, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 1; }, 5000));
    emitPrepareForSleep(logind, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 2; }, 5000));
    emitLogind(logind, "PrepareForShutdown", false); // a cancelled shutdown says nothing
    emitLogind(logind, "PrepareForShutdown", true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 3; }, 5000));
    EXPECT_EQ(seen, (std::vector { PowerEvent::willSleep, PowerEvent::didWake, PowerEvent::willPowerOff }));

    source->cancel();
    emitPrepareForSleep(logind, true);
    emitLogind(logind, "PrepareForShutdown", true);
    QTest::qWait(100);
    EXPECT_EQ(seen.size(), 3u);
}

} // namespace
