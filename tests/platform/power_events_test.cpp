// Sleep, wake, restart, power-off and log-out from logind, on a private bus that stands in for the
// system bus: a logind (and systemd job list) made in the test answers what the source asks.
#include "platform/linux/logind_power_events.h"
#include "platform/power_events.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using kovra::platform::LogindPowerEvents;
using kovra::platform::PowerEvent;

const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kOwnSession = QStringLiteral("/org/freedesktop/login1/session/c1");

} // namespace

namespace power_test {

// One entry of systemd's job list (a(usssoo)).
struct Job {
    uint id = 0;
    QString unit, type, state;
    QDBusObjectPath job, unitPath;
};

QDBusArgument& operator<<(QDBusArgument& arg, const Job& job)
{
    arg.beginStructure();
    arg << job.id << job.unit << job.type << job.state << job.job << job.unitPath;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, Job& job)
{
    arg.beginStructure();
    arg >> job.id >> job.unit >> job.type >> job.state >> job.job >> job.unitPath;
    arg.endStructure();
    return arg;
}

} // namespace power_test

Q_DECLARE_METATYPE(power_test::Job)

namespace {

using power_test::Job;

// What the test's logind and systemd say when asked.
struct Answers {
    std::optional<QString> preparingType; // PreparingForShutdownWithMetadata's "type"
    QString scheduledType; // ScheduledShutdown's type ("" when none is scheduled)
    QStringList jobUnits; // the units of systemd's running jobs
};

class FakeLogind final : public QDBusVirtualObject {
public:
    explicit FakeLogind(QDBusConnection bus)
        : bus_(std::move(bus))
    {
    }
    Answers answers;
    bool sessionAsked = false;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& m, const QDBusConnection&) override
    {
        const QString member = m.member();
        if (member == QLatin1String("GetSessionByPID")) {
            sessionAsked = true;
            return reply(m, { QVariant::fromValue(QDBusObjectPath(kOwnSession)) });
        }
        if (member == QLatin1String("ListJobs")) {
            QList<Job> jobs;
            for (const QString& unit : answers.jobUnits)
                jobs.push_back({ uint(jobs.size() + 1), unit, QStringLiteral("start"),
                    QStringLiteral("running"),
                    QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/job/%1").arg(jobs.size() + 1)),
                    QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/unit/x")) });
            return reply(m, { QVariant::fromValue(jobs) });
        }
        if (member == QLatin1String("Get") && m.arguments().size() == 2) {
            const QString name = m.arguments().at(1).toString();
            if (name == QLatin1String("PreparingForShutdownWithMetadata") && answers.preparingType) {
                const QVariantMap metadata { { QStringLiteral("type"), *answers.preparingType } };
                return reply(m, { QVariant::fromValue(QDBusVariant(QVariant::fromValue(metadata))) });
            }
            if (name == QLatin1String("ScheduledShutdown")) {
                QDBusArgument arg;
                arg.beginStructure();
                arg << answers.scheduledType
                    << qulonglong(answers.scheduledType.isEmpty() ? 0 : 1'800'000'000'000'000);
                arg.endStructure();
                return reply(m, { QVariant::fromValue(QDBusVariant(QVariant::fromValue(arg))) });
            }
            bus_.send(m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"), name));
            return true;
        }
        bus_.send(m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), member));
        return true;
    }

private:
    bool reply(const QDBusMessage& m, const QList<QVariant>& args)
    {
        auto r = m.createReply();
        r.setArguments(args);
        bus_.send(r);
        return true;
    }
    QDBusConnection bus_;
};

class LogindPowerEventsTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            GTEST_SKIP() << "dbus-daemon is not installed";
        qDBusRegisterMetaType<Job>();
        qDBusRegisterMetaType<QList<Job>>();
        daemon_.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1") });
        ASSERT_TRUE(daemon_.waitForStarted(5000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return daemon_.canReadLine(); }, 5000));
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        // The source asks logind on this bus, a fresh one for each case.
        qputenv("KOVRA_LOGIND_BUS", address_.toUtf8());
    }

    void TearDown() override
    {
        if (fake_)
            QDBusConnection(QStringLiteral("fake-logind")).unregisterObject(QStringLiteral("/"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
        qunsetenv("KOVRA_LOGIND_BUS");
        daemon_.kill();
        daemon_.waitForFinished(5000);
    }

    QDBusConnection fakeLogind()
    {
        QDBusConnection bus = QDBusConnection::connectToBus(address_, QStringLiteral("fake-logind"));
        EXPECT_TRUE(bus.isConnected());
        fake_ = std::make_unique<FakeLogind>(bus);
        EXPECT_TRUE(bus.registerVirtualObject(QStringLiteral("/"), fake_.get(), QDBusConnection::SubPath));
        EXPECT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.login1")));
        EXPECT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.systemd1")));
        return bus;
    }

    static void send(QDBusConnection& bus, const QString& path, const QString& interface, const char* name,
        const QList<QVariant>& args)
    {
        QDBusMessage signal = QDBusMessage::createSignal(path, interface, QString::fromLatin1(name));
        signal.setArguments(args);
        ASSERT_TRUE(bus.send(signal));
    }
    static void emitLogind(QDBusConnection& bus, const char* name, bool starting)
    {
        send(bus, QStringLiteral("/org/freedesktop/login1"), kManager, name, { starting });
    }

    QProcess daemon_;
    QString address_;
    std::unique_ptr<FakeLogind> fake_;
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

    // One signal at a time: the bus does not order deliveries across the subscriptions.
    emitLogind(logind, "PrepareForSleep", true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 1; }, 5000));
    emitLogind(logind, "PrepareForSleep", false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 2; }, 5000));
    emitLogind(logind, "PrepareForShutdown", false); // a cancelled shutdown says nothing
    emitLogind(logind, "PrepareForShutdown", true); // nobody says which way: a power-off of some kind
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 3; }, 5000));
    EXPECT_EQ(seen, (std::vector { PowerEvent::willSleep, PowerEvent::didWake, PowerEvent::willPowerOff }));

    source->cancel();
    emitLogind(logind, "PrepareForSleep", true);
    emitLogind(logind, "PrepareForShutdown", true);
    QTest::qWait(100);
    EXPECT_EQ(seen.size(), 3u);
}

// Which way the machine goes, from the first of logind's shutdown metadata, its scheduled shutdown
// and systemd's job list that knows; reported once per going-down.
TEST_F(LogindPowerEventsTest, AShutdownSaysWhetherItRestartsOrPowersOff)
{
    struct Case {
        const char* what;
        std::optional<QString> metadataSignal; // sent as PrepareForShutdownWithMetadata's "type"
        Answers answers;
        PowerEvent expected;
    };
    const std::vector<Case> cases {
        { "the metadata signal", QStringLiteral("reboot"), {}, PowerEvent::willRestart },
        { "the metadata property", std::nullopt, { QStringLiteral("poweroff"), {}, {} },
            PowerEvent::willShutDown },
        { "the scheduled shutdown", std::nullopt, { std::nullopt, QStringLiteral("reboot"), {} },
            PowerEvent::willRestart },
        { "systemd's job list", std::nullopt,
            { std::nullopt, {}, { QStringLiteral("sound.target"), QStringLiteral("poweroff.target") } },
            PowerEvent::willShutDown },
        { "a kexec job", std::nullopt, { std::nullopt, {}, { QStringLiteral("kexec.target") } },
            PowerEvent::willRestart },
        { "nobody", std::nullopt, {}, PowerEvent::willPowerOff },
    };
    QDBusConnection logind = fakeLogind();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_->answers = c.answers;
        auto source = kovra::platform::createPowerEvents();
        std::vector<PowerEvent> seen;
        source->start([&](PowerEvent event) { seen.push_back(event); });
        if (c.metadataSignal)
            send(logind, QStringLiteral("/org/freedesktop/login1"), kManager,
                "PrepareForShutdownWithMetadata",
                { true, QVariant::fromValue(QVariantMap { { QStringLiteral("type"), *c.metadataSignal } }) });
        emitLogind(logind, "PrepareForShutdown", true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.empty(); }, 5000));
        // A sleep after it shows what came before: the shutdown, said once.
        emitLogind(logind, "PrepareForSleep", true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return seen.back() == PowerEvent::willSleep; }, 5000));
        EXPECT_EQ(seen, (std::vector { c.expected, PowerEvent::willSleep }));
        source->cancel();
    }
}

// This session ending is a log-out, said once; another session's end is not, and neither is a
// session closing as the machine goes down.
TEST_F(LogindPowerEventsTest, ThisSessionEndingIsALogOut)
{
    QDBusConnection logind = fakeLogind();
    auto source = kovra::platform::createPowerEvents();
    std::vector<PowerEvent> seen;
    source->start([&](PowerEvent event) { seen.push_back(event); });
    // The answer about this process's session reaches the source before any later signal.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake_->sessionAsked; }, 5000));
    const QString manager = QStringLiteral("/org/freedesktop/login1");
    send(logind, manager, kManager, "SessionRemoved",
        { QStringLiteral("c2"),
            QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/login1/session/c2"))) });
    send(logind, kOwnSession, QStringLiteral("org.freedesktop.DBus.Properties"), "PropertiesChanged",
        { QStringLiteral("org.freedesktop.login1.Session"),
            QVariant::fromValue(QVariantMap { { QStringLiteral("State"), QStringLiteral("closing") } }),
            QStringList {} });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.empty(); }, 5000));
    send(logind, manager, kManager, "SessionRemoved",
        { QStringLiteral("c1"), QVariant::fromValue(QDBusObjectPath(kOwnSession)) });
    emitLogind(logind, "PrepareForSleep", true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.back() == PowerEvent::willSleep; }, 5000));
    EXPECT_EQ(seen, (std::vector { PowerEvent::willLogOut, PowerEvent::willSleep }));
    source->cancel();

    // A fresh source during a shutdown: the sessions closing with it are no log-out.
    fake_->sessionAsked = false;
    auto during = kovra::platform::createPowerEvents();
    std::vector<PowerEvent> heard;
    during->start([&](PowerEvent event) { heard.push_back(event); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake_->sessionAsked; }, 5000));
    emitLogind(logind, "PrepareForShutdown", true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !heard.empty(); }, 5000));
    send(logind, manager, kManager, "SessionRemoved",
        { QStringLiteral("c1"), QVariant::fromValue(QDBusObjectPath(kOwnSession)) });
    emitLogind(logind, "PrepareForSleep", false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return heard.back() == PowerEvent::didWake; }, 5000));
    EXPECT_EQ(heard, (std::vector { PowerEvent::willPowerOff, PowerEvent::didWake }));
}

TEST(LogindShutdownKinds, NamesOfLogindAndSystemdMapOntoRestartAndShutdown)
{
    const std::vector<std::pair<const char*, std::optional<PowerEvent>>> names {
        { "reboot", PowerEvent::willRestart },
        { "soft-reboot", PowerEvent::willRestart },
        { "kexec", PowerEvent::willRestart },
        { "reboot.target", PowerEvent::willRestart },
        { "poweroff", PowerEvent::willShutDown },
        { "halt.target", PowerEvent::willShutDown },
        { "dry-poweroff", std::nullopt },
        { "", std::nullopt },
        { "sleep.target", std::nullopt },
    };
    for (const auto& [name, expected] : names)
        EXPECT_EQ(LogindPowerEvents::shutdownKind(QString::fromLatin1(name)), expected) << name;
}

} // namespace
