// kovra-sentinel end to end with a temporary data folder: its heartbeat, its guard of a process
// that holds a locked flag, and its fall-back through a stand-in logind on a private D-Bus bus
// (confirming, refusing or silent), including giving floated devices back on a private Xvfb.
#include "app/shell/kovra_lock_flag.h"
#include "kovra_build_paths.h"
#include "platform/input_gate.h"
#include "platform/process_runner.h"
#include "support/async_wait.h"
#include "support/xvfb_server.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace kovra {
namespace {

using F = KovraLockFlag;

double wallNow()
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The children start through platform::ChildProcess (fork and exec): QProcess's vfork-style start
// hides this process's locks from ThreadSanitizer.
class SentinelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = dir.path().toStdString() + "/data";
        std::filesystem::create_directories(folder);
        logFile = dir.path() + QStringLiteral("/Logs/kovra-lock-watchdog.log");
        const std::string busOut = dir.path().toStdString() + "/bus.out";
        bus = start({ "dbus-daemon", { "--session", "--nofork", "--print-address" } }, busOut);
        if (!bus || !test::pumpUntil([&] { return read(busOut).contains('\n'); }, std::chrono::seconds(5)))
            GTEST_SKIP() << "dbus-daemon did not start";
        address = read(busOut).split('\n').first().trimmed();
    }
    void TearDown() override
    {
        // Each stops (SIGTERM, SIGKILL after two seconds) and is reaped.
        sentinel.reset();
        logind.reset();
        guarded.reset();
        bus.reset();
    }
    static std::unique_ptr<platform::ChildProcess> start(
        platform::ProcessSpec job, const std::string& output = {})
    {
        job.outputFile = output;
        try {
            return platform::ChildProcess::start(job);
        } catch (const platform::ProcessError& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return nullptr;
        }
    }
    static QByteArray read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static QByteArray read(const std::string& path) { return read(QString::fromStdString(path)); }
    QByteArray logindOut() const { return read(dir.path() + QStringLiteral("/logind.out")); }
    bool startLogind(const QString& mode)
    {
        logind = start(
            { KOVRA_FAKE_LOGIND_PATH, { "--bus", address.toStdString(), "--mode", mode.toStdString() } },
            (dir.path() + QStringLiteral("/logind.out")).toStdString());
        return logind && test::pumpUntil([&] { return logindOut().contains("ready"); });
    }
    void startSentinel(const QString& display = {})
    {
        auto env = platform::currentEnvironment();
        env["KOVRA_LOGIND_BUS"] = address.toStdString();
        env.erase("DISPLAY");
        std::vector<std::string> args { "--data-dir", folder.string(), "--log-file", logFile.toStdString() };
        if (!display.isEmpty())
            args.insert(args.end(), { "--display", display.toStdString() });
        sentinel = start({ KOVRA_SENTINEL_PATH, args, env });
        ASSERT_TRUE(sentinel);
    }
    int64_t startGuarded()
    {
        guarded = start({ "sleep", { "60" } });
        EXPECT_TRUE(guarded);
        return guarded ? guarded->pid() : 0;
    }
    QString log() const { return QString::fromUtf8(read(logFile)); }
    bool logHas(const QString& text, std::chrono::seconds limit = std::chrono::seconds(5))
    {
        return test::pumpUntil([&] { return log().contains(text); }, limit);
    }
    // Floats the display's devices as the app does when it locks, and writes its record of them.
    template <typename Hierarchy>
    void floatAsTheAppDid(Hierarchy& h, int64_t pid, const std::string& display, platform::FloatRecord& record)
    {
        record = platform::FloatRecord { pid, {}, {}, display };
        for (const auto& d : platform::devicesToFloat(h.devices())) {
            record.devices.push_back(d.id);
            record.masters.push_back(d.attachment);
            ASSERT_TRUE(h.floatDevice(d.id));
        }
        ASSERT_FALSE(record.devices.empty());
        std::ofstream(F::floatRecordFile(folder)) << platform::encodeFloatRecord(record);
    }
    void writeFlag(int64_t pid, double heartbeat)
    {
        F::write(
            F::State { true, int32_t(pid), heartbeat, heartbeat - 5, std::nullopt }, F::lockFile(folder));
    }

    QTemporaryDir dir;
    std::filesystem::path folder;
    QString logFile;
    QString address;
    std::unique_ptr<platform::ChildProcess> bus, logind, sentinel, guarded;
};

TEST_F(SentinelTest, SelfTestPassesEveryCase)
{
    const auto run
        = platform::runProcess({ KOVRA_SENTINEL_PATH, { "--selftest" } }, std::chrono::seconds(10));
    ASSERT_FALSE(run.timedOut);
    const QString out = QString::fromStdString(run.standardOutput);
    EXPECT_TRUE(run.status.succeeded()) << out.toStdString();
    EXPECT_EQ(out.count(QStringLiteral("PASS ")), 12);
    EXPECT_TRUE(out.trimmed().endsWith(QStringLiteral("ALL PASS")));
}

TEST_F(SentinelTest, KeepsItsHeartbeatFreshAndLocksWhenTheLockingAppDies)
{
    ASSERT_TRUE(startLogind(QStringLiteral("confirm")));
    startSentinel();
    std::optional<F::Watchdog> read;
    ASSERT_TRUE(
        test::pumpUntil([&] { return (read = F::readWatchdog(F::watchdogFile(folder))).has_value(); }));
    const auto first = *read;
    EXPECT_EQ(first.pid, sentinel->pid());
    EXPECT_EQ(first.version, 1);
    EXPECT_NEAR(first.heartbeat, wallNow(), 3);
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            // The sentinel rewrites the file; a read between its steps has nothing yet.
            const auto now = F::readWatchdog(F::watchdogFile(folder));
            return now && now->heartbeat > first.heartbeat;
        },
        std::chrono::seconds(4)));

    const int64_t pid = startGuarded();
    writeFlag(pid, wallNow());
    ASSERT_TRUE(logHas(QStringLiteral("guarding Kovra Lock for pid %1").arg(pid)));
    guarded->sendSignal(SIGKILL);
    guarded->waitFor(std::chrono::seconds(3));
    ASSERT_TRUE(logHas(QStringLiteral(
        "FAIL-SAFE: Kovra Desktop (pid %1) ended while Kovra Lock was on; the desktop's lock screen engaged")
                           .arg(pid)))
        << log().toStdString();
    ASSERT_TRUE(test::pumpUntil([&] {
        const auto f = F::readState(F::lockFile(folder));
        return f && !f->locked;
    }));
    const auto flag = F::readState(F::lockFile(folder));
    ASSERT_TRUE(flag);
    EXPECT_EQ(flag->pid, pid);
    ASSERT_TRUE(flag->note);
    EXPECT_EQ(flag->note->rfind("fell back to the desktop's lock screen at ", 0), 0u) << *flag->note;
    EXPECT_NE(flag->note->find("+0000 (Kovra Desktop (pid"), std::string::npos) << *flag->note;
    EXPECT_TRUE(logindOut().contains("LockSession c1"));
    EXPECT_EQ(log().count(QStringLiteral("guarding Kovra Lock")), 1);
}

TEST_F(SentinelTest, ALockerThatNeverConfirmsIsReportedAsNotEngaged)
{
    ASSERT_TRUE(startLogind(QStringLiteral("silent")));
    startSentinel();
    writeFlag(999'999, wallNow()); // a process that does not exist
    ASSERT_TRUE(logHas(QStringLiteral("FAIL-SAFE: Kovra Desktop (pid 999999) ended while Kovra Lock was on; "
                                      "the desktop's lock screen COULD NOT BE ENGAGED"),
        std::chrono::seconds(8)))
        << log().toStdString();
    EXPECT_FALSE(log().contains(QStringLiteral("screen engaged")));
}

TEST_F(SentinelTest, AHungAppIsLockedEvenWhenItsHeartbeatLooksRecent)
{
    ASSERT_TRUE(startLogind(QStringLiteral("confirm")));
    startSentinel();
    const int64_t pid = startGuarded();
    writeFlag(pid, wallNow() - 20);
    ASSERT_TRUE(logHas(QStringLiteral("FAIL-SAFE: Kovra Desktop stopped answering for 2")))
        << log().toStdString();
    ASSERT_TRUE(test::pumpUntil([&] {
        const auto f = F::readState(F::lockFile(folder));
        return f && !f->locked;
    }));
    // A heartbeat that stays where it is (a wall clock stepped back makes it look young) is
    // caught on the monotonic clock once it has not moved for more than 10 s.
    writeFlag(pid, wallNow() + 3600);
    ASSERT_TRUE(logHas(QStringLiteral("FAIL-SAFE: Kovra Desktop stopped answering for more than 10 s"),
        std::chrono::seconds(15)));
}

TEST_F(SentinelTest, GivesRecordedDevicesBackOnceTheLockScreenIsUp)
{
    test::XvfbServer x; // its own mouse and keyboard slaves float and come back
    ASSERT_TRUE(startLogind(QStringLiteral("confirm")));
    // The app floated the devices, wrote its record and its flag, then was killed.
    const int64_t pid = startGuarded();
    auto h = platform::openX11Hierarchy(x.display());
    ASSERT_TRUE(h);
    platform::FloatRecord record;
    ASSERT_NO_FATAL_FAILURE(floatAsTheAppDid(*h, pid, x.display(), record));
    writeFlag(pid, wallNow());
    startSentinel();
    ASSERT_TRUE(logHas(QStringLiteral("guarding Kovra Lock for pid %1").arg(pid)));
    ::kill(pid_t(pid), SIGKILL);
    ASSERT_TRUE(logHas(QStringLiteral("gave back %1 held input device(s)").arg(record.devices.size())))
        << log().toStdString();
    ASSERT_TRUE(logHas(QStringLiteral("the desktop's lock screen engaged")));
    int floating = 0;
    for (const auto& d : h->devices())
        floating += d.use == platform::InputDevice::Use::floating ? 1 : 0;
    EXPECT_EQ(floating, 0);
    // The devices went back before the fail-safe line (the log's order), and the record is gone.
    const QString text = log();
    EXPECT_LT(text.indexOf(QStringLiteral("gave back")), text.indexOf(QStringLiteral("FAIL-SAFE")));
    EXPECT_FALSE(std::filesystem::exists(F::floatRecordFile(folder)));
}

// No lock screen comes up: the guard holds on. The devices the dead app held stay held and its
// flag stays locked, so the session is never left open at the desk; once the lock screen can come
// up the next try takes it, and only then do the devices come back.
TEST_F(SentinelTest, KeepsInputHeldAndTriesAgainWhileNoLockScreenComesUp)
{
    test::XvfbServer x;
    ASSERT_TRUE(startLogind(QStringLiteral("refuse")));
    const int64_t pid = startGuarded();
    auto h = platform::openX11Hierarchy(x.display());
    ASSERT_TRUE(h);
    platform::FloatRecord record;
    ASSERT_NO_FATAL_FAILURE(floatAsTheAppDid(*h, pid, x.display(), record));
    writeFlag(pid, wallNow());
    startSentinel();
    ASSERT_TRUE(logHas(QStringLiteral("guarding Kovra Lock for pid %1").arg(pid)));
    guarded->sendSignal(SIGKILL);
    guarded->waitFor(std::chrono::seconds(3));
    ASSERT_TRUE(logHas(QStringLiteral("the desktop's lock screen COULD NOT BE ENGAGED"))) << log().toStdString();
    const auto floating = [&] {
        int n = 0;
        for (const auto& d : h->devices())
            n += d.use == platform::InputDevice::Use::floating ? 1 : 0;
        return n;
    };
    EXPECT_EQ(floating(), int(record.devices.size()));
    const auto flag = F::readState(F::lockFile(folder));
    ASSERT_TRUE(flag);
    EXPECT_TRUE(flag->locked);
    EXPECT_FALSE(log().contains(QStringLiteral("gave back")));

    QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("sentinel-test"));
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QStringLiteral("SetLockMode"));
    call << QStringLiteral("confirm");
    ASSERT_EQ(client.call(call, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(logHas(QStringLiteral("the desktop's lock screen engaged"), std::chrono::seconds(15)))
        << log().toStdString();
    ASSERT_TRUE(logHas(QStringLiteral("gave back %1 held input device(s)").arg(record.devices.size())));
    EXPECT_EQ(floating(), 0);
    ASSERT_TRUE(test::pumpUntil([&] {
        const auto f = F::readState(F::lockFile(folder));
        return f && !f->locked;
    }));
    QDBusConnection::disconnectFromBus(QStringLiteral("sentinel-test"));
}

// A hung app's reason names an age that grows with every ask: it is written once, and the asks that
// follow while no lock screen comes up write one unchanging line the log counts.
TEST_F(SentinelTest, AHungAppsReasonIsWrittenOnceWhileTheLockScreenIsAskedForAgain)
{
    ASSERT_TRUE(startLogind(QStringLiteral("refuse")));
    startSentinel();
    const int64_t pid = startGuarded();
    writeFlag(pid, wallNow() - 20);
    // The third ask comes after the second one's line was written.
    ASSERT_TRUE(test::pumpUntil([&] { return logindOut().count("LockSession") >= 3; }, std::chrono::seconds(20)))
        << logindOut().toStdString();
    const QString text = log();
    EXPECT_EQ(text.count(QStringLiteral("FAIL-SAFE: Kovra Desktop stopped answering for 2")), 1) << text.toStdString();
    EXPECT_EQ(text.count(QStringLiteral("stopped answering")), 1) << text.toStdString();
    EXPECT_EQ(text.count(QStringLiteral("FAIL-SAFE: the desktop's lock screen still COULD NOT BE ENGAGED")), 1)
        << text.toStdString();
}

// The watchdog's log is owner-only like every other file of the app, whether the watchdog makes it
// or finds one an older build left readable by others.
TEST_F(SentinelTest, ItsLogIsOwnerOnly)
{
    const std::filesystem::path path = logFile.toStdString();
    for (const bool leftReadable : { false, true }) {
        sentinel.reset();
        std::filesystem::remove(path);
        if (leftReadable) {
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path) << "[2026-01-01T00:00:00Z] an older line\n";
            std::filesystem::permissions(path, std::filesystem::perms(0644));
        }
        const int64_t pid = startGuarded();
        writeFlag(pid, wallNow());
        startSentinel();
        ASSERT_TRUE(logHas(QStringLiteral("guarding Kovra Lock for pid %1").arg(pid))) << leftReadable;
        EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << (leftReadable ? "an older log" : "a new log");
        guarded.reset();
    }
}

} // namespace
TEST(SentinelCommandLine, HelpAndBadArgumentsAnswerWithoutStartingTheWatchdog)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        { { "--help" }, 0, "usage: kovra-sentinel", "" },
        { { "-h" }, 0, "--selftest", "" },
        { { "--bogus" }, 2, "", "unknown argument --bogus" },
        { { "--data-dir" }, 2, "", "--data-dir needs a value" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const auto run = platform::runProcess({ KOVRA_SENTINEL_PATH, c.args }, std::chrono::seconds(10));
        ASSERT_FALSE(run.timedOut) << "the watchdog started instead of answering";
        EXPECT_EQ(run.status.code, c.status);
        EXPECT_NE(run.standardOutput.find(c.out), std::string::npos) << run.standardOutput;
        EXPECT_NE(run.standardError.find(c.err), std::string::npos) << run.standardError;
    }
}

} // namespace kovra
