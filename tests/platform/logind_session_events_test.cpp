// The session's lock signals and the unlock request against the stand-in logind on a private
// bus: each change of the lock is heard as it happens, and an unlock only counts once the
// session's hint says so.
#include "kovra_build_paths.h"
#include "platform/screen_locker.h"
#include "platform/session_events.h"
#include "support/async_wait.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <gtest/gtest.h>

#include <cstdlib>

namespace kovra::platform {
namespace {

class LogindSessionEventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address") });
        if (!bus.waitForStarted(5000)
            || !test::pumpUntil([&] { return bus.canReadLine(); }, std::chrono::seconds(5)))
            GTEST_SKIP() << "dbus-daemon did not start";
        address = QString::fromUtf8(bus.readLine()).trimmed().toStdString();
        logind.start(QStringLiteral(KOVRA_FAKE_LOGIND_PATH),
            { QStringLiteral("--bus"), QString::fromStdString(address), QStringLiteral("--unlock-mode"),
                QStringLiteral("silent") });
        QByteArray out;
        ASSERT_TRUE(logind.waitForStarted(5000) && test::pumpUntil([&] {
            out += logind.readAll();
            return out.contains("ready");
        }));
        setenv("KOVRA_LOGIND_BUS", address.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("KOVRA_LOGIND_BUS");
        // A named connection outlives its bus: the next case's bus needs a connection of its own.
        QDBusConnection::disconnectFromBus(kConnection);
        for (QProcess* p : { &logind, &bus }) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(3000);
            }
        }
    }
    bool call(const QString& member, const QVariant& argument)
    {
        QDBusConnection c = QDBusConnection::connectToBus(QString::fromStdString(address), kConnection);
        auto m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
            QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
            member);
        m << argument;
        return c.call(m, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
    }

    static inline const QString kConnection = QStringLiteral("events-test");
    QProcess bus, logind;
    std::string address;
};

TEST_F(LogindSessionEventsTest, LockAndUnlockAreHeardAndOnlyAnHonouredUnlockCounts)
{
    std::vector<std::string> heard;
    auto events = createSessionEvents();
    ASSERT_TRUE(events->start([&](const std::string& what) { heard.push_back(what); }));
    auto locker = createScreenLocker(address);
    ASSERT_TRUE(locker->lockNow(std::chrono::seconds(3)).engaged);
    ASSERT_TRUE(test::pumpUntil([&] { return heard.size() >= 2; }));
    EXPECT_EQ(heard, (std::vector<std::string> { "Lock", "PropertiesChanged" }));

    EXPECT_TRUE(locker->unlockNow().sent) << "a silent locker takes the request";
    EXPECT_EQ(locker->isLocked(), true) << "and nothing changes";
    ASSERT_TRUE(call(QStringLiteral("SetUnlockMode"), QStringLiteral("confirm")));
    heard.clear();
    EXPECT_TRUE(locker->unlockNow().sent);
    EXPECT_EQ(locker->isLocked(), false);
    ASSERT_TRUE(test::pumpUntil([&] { return heard.size() >= 2; }));
    EXPECT_EQ(heard, (std::vector<std::string> { "Unlock", "PropertiesChanged" }));

    ASSERT_TRUE(call(QStringLiteral("SetUnlockMode"), QStringLiteral("refuse")));
    ASSERT_TRUE(locker->lockNow(std::chrono::seconds(3)).engaged);
    const auto refused = locker->unlockNow();
    EXPECT_FALSE(refused.sent);
    EXPECT_EQ(refused.detail, "refused: refused by the test");
}

} // namespace
} // namespace kovra::platform
