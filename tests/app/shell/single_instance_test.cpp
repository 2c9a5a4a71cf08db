#include "app/shell/single_instance.h"
#include "kovra_build_paths.h"
#include "platform/defaults.h"
#include "platform/x11/x11_display_claim.h"
#include "support/temp_home.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra {
namespace {

// The real program, started with the test's private home and runtime folder.
class DesktopProcess {
public:
    /// `environment`: NAME=value settings added to the test's own.
    explicit DesktopProcess(QStringList arguments, bool noDisplay = false, QStringList environment = {})
    {
        // These runs are about the instance lock, not hosting: no media server, no gateway.
        // Written only once: a write takes the settings file's lock, which a copy a test froze
        // (SIGSTOP) mid-write would hold for ever.
        const platform::Defaults defaults = platform::Defaults::standard();
        if (!defaults.contains("autostart2") || defaults.boolValue("autostart2"))
            defaults.setBool("autostart2", false);
        process_.setProgram(QStringLiteral(KOVRA_DESKTOP_PATH));
        process_.setArguments(arguments);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("KOVRA_CLIP_STRESS")); // the clipboard stress never runs here
        if (noDisplay) { // as from a terminal with no X session: no display and no platform forced
            env.remove(QStringLiteral("QT_QPA_PLATFORM"));
            env.remove(QStringLiteral("DISPLAY"));
            env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        }
        for (const QString& setting : environment)
            env.insert(setting.section(QLatin1Char('='), 0, 0), setting.section(QLatin1Char('='), 1));
        process_.setProcessEnvironment(env);
        process_.start();
    }
    ~DesktopProcess()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    // Waits (bounded) until standard error holds `text`.
    bool waitForLine(const QString& text, int ms = 15000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!errors().contains(text) && clock.elapsed() < ms) {
            if (process_.state() == QProcess::NotRunning)
                return errors().contains(text);
            process_.waitForReadyRead(100);
        }
        return errors().contains(text);
    }
    QString errors()
    {
        err_ += QString::fromUtf8(process_.readAllStandardError());
        return err_;
    }
    QString output() { return QString::fromUtf8(process_.readAllStandardOutput()); }
    bool finish(int ms = 15000) { return process_.waitForFinished(ms); }
    int status() const { return process_.exitCode(); }
    bool running() const { return process_.state() == QProcess::Running; }
    qint64 pid() const { return process_.processId(); }
    QProcess::ExitStatus exitStatus() const { return process_.exitStatus(); }

private:
    QProcess process_;
    QString err_;
};

TEST(SingleInstance, ASecondLaunchHandsItsLinkToTheFirstAndEnds)
{
    test::TempHome home;
    DesktopProcess first({});
    ASSERT_TRUE(first.waitForLine(QStringLiteral("launch: Kovra Desktop"))) << first.errors().toStdString();

    DesktopProcess second({ QStringLiteral("kovradesktop://connect?code=424242") });
    ASSERT_TRUE(second.finish());
    EXPECT_EQ(second.status(), 0) << second.errors().toStdString();
    EXPECT_FALSE(second.errors().contains(QStringLiteral("launch: Kovra Desktop")));
    EXPECT_TRUE(first.waitForLine(QStringLiteral("url: kovradesktop://connect")))
        << first.errors().toStdString();
    // The pairing code stays out of the log.
    EXPECT_FALSE(first.errors().contains(QStringLiteral("424242")));

    // A plain second launch asks the first to come forward.
    DesktopProcess third({});
    ASSERT_TRUE(third.finish());
    EXPECT_EQ(third.status(), 0);
    EXPECT_TRUE(first.waitForLine(QStringLiteral("launch: a later launch asked to reopen")));

    // A command-line run does not take part: it does its job and the first keeps running.
    DesktopProcess version({ QStringLiteral("--version") });
    ASSERT_TRUE(version.finish());
    EXPECT_EQ(version.status(), 0);
    EXPECT_TRUE(first.running());

    // SIGTERM runs the quit work and ends the first cleanly.
    ::kill(static_cast<pid_t>(first.pid()), SIGTERM);
    ASSERT_TRUE(first.finish());
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.status(), 0);
    EXPECT_TRUE(first.errors().contains(QStringLiteral("quit: "))) << first.errors().toStdString();

    // With the first gone, the next launch runs the application itself.
    DesktopProcess next({});
    EXPECT_TRUE(next.waitForLine(QStringLiteral("launch: Kovra Desktop"))) << next.errors().toStdString();
}

// Every way in reaches the one running copy: with a "--devices" run holding the lock, a link and
// a plain launch reach it; with a plain copy running, a person's "--devices" and "--open" are done
// there and end at once; self-tests and --help stay runs of their own.
TEST(SingleInstance, APersonsRunsReachTheOneRunningCopy)
{
    test::TempHome home;
    {
        DesktopProcess devices({ QStringLiteral("--devices") });
        ASSERT_TRUE(devices.waitForLine(QStringLiteral("home: section "))) << devices.errors().toStdString();
        DesktopProcess link({ QStringLiteral("kovradesktop://connections") });
        ASSERT_TRUE(link.finish());
        EXPECT_EQ(link.status(), 0) << link.errors().toStdString();
        EXPECT_FALSE(link.errors().contains(QStringLiteral("home: section ")));
        EXPECT_TRUE(devices.waitForLine(QStringLiteral("url: kovradesktop://connections")))
            << devices.errors().toStdString();
        DesktopProcess plain({});
        ASSERT_TRUE(plain.finish());
        EXPECT_EQ(plain.status(), 0);
        EXPECT_TRUE(devices.waitForLine(QStringLiteral("launch: a later launch asked to reopen")));
    }

    DesktopProcess first({});
    ASSERT_TRUE(first.waitForLine(QStringLiteral("launch: Kovra Desktop"))) << first.errors().toStdString();
    struct Case {
        QStringList arguments;
        const char* inFirst;
    };
    const Case cases[] = {
        { { QStringLiteral("--devices") }, "launch: a later launch handed over its run (--devices)" },
        { { QStringLiteral("--open"), QStringLiteral("127.0.0.1"), QStringLiteral("--pair-code"),
              QStringLiteral("KVE-6MS") },
            "launch: a later launch handed over its run (--open)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        DesktopProcess later(c.arguments);
        ASSERT_TRUE(later.finish());
        EXPECT_EQ(later.status(), 0) << later.errors().toStdString();
        EXPECT_FALSE(later.errors().contains(QStringLiteral("launch: Kovra Desktop")));
        EXPECT_TRUE(first.waitForLine(QString::fromLatin1(c.inFirst))) << first.errors().toStdString();
        EXPECT_TRUE(first.running()) << "a handed-over run ended the running copy";
    }
    DesktopProcess help({ QStringLiteral("--help") });
    ASSERT_TRUE(help.finish());
    EXPECT_EQ(help.status(), 0);
    EXPECT_FALSE(first.errors().contains(QStringLiteral("handed over its run (--help)")));
    EXPECT_TRUE(first.running());
}

// A frozen first copy is ended and replaced wherever it was stopped. Stopped while making its
// settings lock (the file made, its pid not yet written), it leaves once ended an empty lock file no
// process holds, which must not hold up the new copy's settings writes.
TEST(SingleInstance, AFrozenFirstCopyIsEndedAndReplaced)
{
    for (const bool midLock : { false, true }) {
        SCOPED_TRACE(midLock ? "stopped while making its settings lock" : "stopped once launched");
        test::TempHome home;
        DesktopProcess first({});
        ASSERT_TRUE(first.waitForLine(QStringLiteral("launch: Kovra Desktop"))) << first.errors().toStdString();
        ::kill(static_cast<pid_t>(first.pid()), SIGSTOP); // frozen: holds the lock, answers nothing
        if (midLock) {
            const std::string lock = platform::Defaults::standard().file().string() + ".lock";
            const int made = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(made, 0);
            ::close(made);
        }

        // The launch waits out its answer time (5 s unless set) before it takes the frozen copy for gone.
        DesktopProcess second({ QStringLiteral("kovradesktop://connections") }, false,
            { QStringLiteral("KOVRA_INSTANCE_ANSWER_MS=1000") });
        ASSERT_TRUE(second.waitForLine(QStringLiteral("did not answer in 1000 ms")))
            << second.errors().toStdString();
        ASSERT_TRUE(first.finish());
        EXPECT_EQ(first.exitStatus(), QProcess::CrashExit); // SIGKILL: a stopped copy cannot run its quit work
        EXPECT_TRUE(second.waitForLine(QStringLiteral("launch: Kovra Desktop"))) << second.errors().toStdString();
        EXPECT_TRUE(second.waitForLine(QStringLiteral("url: kovradesktop://connections")))
            << second.errors().toStdString();
        EXPECT_TRUE(second.running());
    }
}

// Pids are reused: by the next launch the pid a killed copy wrote in its lock may be another
// program's (one named as this one passes the lock's own check), or another copy's of this program
// (another home's). Either way the lock is stale, is taken, and that process goes on running.
TEST(SingleInstance, AKilledCopysLockIsTakenWhoeverHasItsPidNow)
{
    test::TempHome elsewhereHome;
    DesktopProcess elsewhere({});
    ASSERT_TRUE(elsewhere.waitForLine(QStringLiteral("launch: Kovra Desktop")))
        << elsewhere.errors().toStdString();
    QTemporaryDir bin;
    const QString namesake = QDir(bin.path()).filePath(QStringLiteral("kovra-desktop"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), namesake));
    QProcess other;
    other.start(namesake, { QStringLiteral("60") });
    ASSERT_TRUE(other.waitForStarted());

    const std::pair<const char*, qint64> reusers[] { { "another program of the same name",
                                                         other.processId() },
        { "a copy of this program in another home", elsewhere.pid() } };
    for (const auto& [who, reused] : reusers) {
        SCOPED_TRACE(who);
        test::TempHome home;
        DesktopProcess first({});
        ASSERT_TRUE(first.waitForLine(QStringLiteral("launch: Kovra Desktop")))
            << first.errors().toStdString();
        ::kill(static_cast<pid_t>(first.pid()), SIGKILL);
        ASSERT_TRUE(first.finish());
        // The killed copy's lock, its pid now the other process's.
        QFile lock(QDir(SingleInstance::runtimeFolder()).filePath(QStringLiteral("instance.lock")));
        ASSERT_TRUE(lock.open(QIODevice::ReadOnly));
        QList<QByteArray> lines = lock.readAll().split('\n');
        lock.close();
        ASSERT_GE(lines.size(), 2);
        lines[0] = QByteArray::number(reused);
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
        lock.write(lines.join('\n'));
        lock.close();

        DesktopProcess second({}, false, { QStringLiteral("KOVRA_INSTANCE_ANSWER_MS=1000") });
        EXPECT_TRUE(second.waitForLine(QStringLiteral("launch: Kovra Desktop")))
            << second.errors().toStdString();
        EXPECT_TRUE(second.errors().contains(QStringLiteral("is gone; taking the lock")))
            << second.errors().toStdString();
        EXPECT_TRUE(second.running());
    }
    EXPECT_EQ(other.state(), QProcess::Running) << "the other program was ended";
    EXPECT_TRUE(elsewhere.running()) << "the copy in another home was ended";
    other.kill();
    other.waitForFinished(5000);
}

TEST(SingleInstance, TheAnswerTimeIsFiveSecondsUnlessAWholeNumberOfMillisecondsIsSet)
{
    struct Case {
        const char* setting;
        long long ms;
    };
    const Case cases[] = { { "", 5000 }, { "1000", 1000 }, { "1", 1 }, { "60000", 60000 }, { "0", 5000 },
        { "-5", 5000 }, { "60001", 5000 }, { "2s", 5000 }, { "1.5", 5000 } };
    for (const Case& c : cases)
        EXPECT_EQ(SingleInstance::answerWithinFrom(c.setting).count(), c.ms) << '"' << c.setting << '"';
}

struct StatusCase {
    const char* what;
    QStringList arguments;
    int status;
    const char* inOutput; // standard output
    const char* inErrors; // standard error
    bool noDisplay = false;
};

TEST(KovraDesktopProgram, SwitchStatusTable)
{
    test::TempHome home;
    const StatusCase cases[] = {
        { "help", { "--help" }, 0, "usage: kovra-desktop", "" },
        { "version", { "--version" }, 0, "kovra-desktop ", "" },
        { "help wins wherever it stands", { "kovradesktop://lock", "--help" }, 0, "--version", "" },
        { "unknown option", { "--no-such-switch" }, 2, "", "unknown option --no-such-switch" },
        { "whole arguments only", { "--help=1" }, 2, "", "unknown option --help=1" },
        { "the clipboard stress wants its machine", { "--clip-thread-stress", "1" }, 3,
            "NOT MEASURED: this overwrites the clipboard, so it needs KOVRA_CLIP_STRESS=vm", "" },
        { "-h is --help, and needs no display", { "-h" }, 0, "Viewing your computers:", "", true },
        { "--version needs no display", { "--version" }, 0, "kovra-desktop ", "", true },
        { "a short unknown option", { "-x" }, 2, "", "unknown option -x" },
        { "--open without an address ends at once", { "--open" }, 2, "", "(see --help)" },
        { "--open without a code or device ends at once", { "--open", "127.0.0.1" }, 2, "", "(see --help)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DesktopProcess run(c.arguments, c.noDisplay);
        ASSERT_TRUE(run.finish());
        EXPECT_EQ(run.status(), c.status);
        EXPECT_TRUE(run.output().contains(QString::fromLatin1(c.inOutput)));
        EXPECT_TRUE(run.errors().contains(QString::fromLatin1(c.inErrors))) << run.errors().toStdString();
    }
}

// A line that cannot open anything is refused before the program writes a thing: its fresh home
// stays empty (no settings, no data, no log), with or without a display.
TEST(KovraDesktopProgram, AnOpenLineThatCannotWorkWritesNothing)
{
    for (const bool noDisplay : { false, true }) {
        SCOPED_TRACE(noDisplay ? "no display" : "off screen");
        QTemporaryDir fresh;
        ASSERT_TRUE(fresh.isValid());
        const QString at = fresh.path();
        const QStringList home { "HOME=" + at, "XDG_CONFIG_HOME=" + at + "/config", "XDG_DATA_HOME=" + at + "/data",
            "XDG_STATE_HOME=" + at + "/state", "XDG_CACHE_HOME=" + at + "/cache" };
        for (const QStringList& line : { QStringList { "--open", "my host", "--pair-code", "k7m2px" },
                 QStringList { "--open", "999.1.2.3", "--device", "83cc88beb292" } }) {
            DesktopProcess run(line, noDisplay, home);
            ASSERT_TRUE(run.finish());
            EXPECT_EQ(run.status(), 2) << run.errors().toStdString();
            EXPECT_TRUE(run.errors().contains(QStringLiteral("(see --help)"))) << run.errors().toStdString();
        }
        QStringList written;
        QDirIterator files(at, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (files.hasNext())
            written << files.next();
        EXPECT_TRUE(written.isEmpty()) << written.join(QLatin1Char('\n')).toStdString();
    }
}

// A display number no X server of this machine answers at, claimed the way the test X servers
// claim theirs, so none of them starts on it while the case runs.
std::optional<platform::x11::DisplayClaim> deadDisplay()
{
    return platform::x11::DisplayClaim::take();
}

// Self-tests and tools need no display: with a DISPLAY no server answers at they run off screen
// and end by their own result, the one they give off screen (Qt's xcb plugin used to abort them,
// status 134); a plain launch there ends with a line that says why.
TEST(KovraDesktopProgram, SelfTestsRunWhereNoXServerAnswers)
{
    test::TempHome home;
    const auto claim = deadDisplay();
    ASSERT_TRUE(claim);
    const QString display = QString::fromStdString(claim->name());
    const QStringList dead { QStringLiteral("DISPLAY=") + display };
    const char* selfTests[] = { "--fleet-nudge-selftest", "--kovra-lock-selftest", "--fit-selftest",
        "--unsigned-notice-selftest", "--reconnect-selftest", "--plug-in-screen-selftest" };
    for (const char* name : selfTests) {
        SCOPED_TRACE(name);
        DesktopProcess offscreen({ QString::fromLatin1(name) });
        ASSERT_TRUE(offscreen.finish(60000));
        DesktopProcess run({ QString::fromLatin1(name) }, true, dead);
        ASSERT_TRUE(run.finish(60000));
        EXPECT_EQ(run.exitStatus(), QProcess::NormalExit) << run.errors().toStdString();
        EXPECT_EQ(run.status(), offscreen.status()) << run.errors().toStdString();
    }
    DesktopProcess version({ QStringLiteral("--version") }, true, dead);
    ASSERT_TRUE(version.finish());
    EXPECT_EQ(version.status(), 0);
    EXPECT_TRUE(version.output().startsWith(QStringLiteral("kovra-desktop ")));
    DesktopProcess launch({}, true, dead);
    ASSERT_TRUE(launch.finish());
    EXPECT_EQ(launch.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(launch.status(), 1);
    EXPECT_TRUE(launch.errors().contains(QStringLiteral("no X server answers at ") + display))
        << launch.errors().toStdString();
}

// Qt hands the C library the person's locale; in a language that writes "4,62" the numbers the
// program writes and reads with it (wire and settings texts, logs) still keep the point.
TEST(KovraDesktopProgram, NumbersKeepTheirPointInThePersonsLanguage)
{
    test::TempHome home;
    QTemporaryDir locales;
    ASSERT_TRUE(locales.isValid());
    QProcess build;
    build.start(QStringLiteral("localedef"),
        { QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"), QStringLiteral("UTF-8"),
            locales.filePath(QStringLiteral("de_DE.UTF-8")) });
    ASSERT_TRUE(build.waitForFinished(60000));
    if (build.exitCode() != 0 || !QFile::exists(locales.filePath(QStringLiteral("de_DE.UTF-8"))))
        GTEST_SKIP() << "localedef could not build de_DE.UTF-8 (the locales package)";
    DesktopProcess run({ QStringLiteral("--kovra-lock-selftest") }, false,
        { QStringLiteral("LOCPATH=") + locales.path(), QStringLiteral("LC_ALL=de_DE.UTF-8") });
    ASSERT_TRUE(run.finish(60000));
    const QString all = run.output() + run.errors();
    const auto line = all.indexOf(QStringLiteral("92% white small text"));
    ASSERT_GE(line, 0) << all.toStdString();
    const QString ratio = all.mid(line).section(QLatin1Char('\n'), 0, 0);
    EXPECT_TRUE(ratio.contains(QRegularExpression(QStringLiteral("\\(\\d\\.\\d\\d\\)"))))
        << ratio.toStdString();
}

TEST(SingleInstance, TheListenerSurvivesHostileLaterLaunches)
{
    test::TempHome home;
    const QString folder
        = QDir(qEnvironmentVariable("XDG_RUNTIME_DIR")).filePath(QStringLiteral("kovra-test-instance"));
    QStringList log;
    SingleInstance instance({ .folder = folder, .answerWithin = std::chrono::milliseconds(500) },
        [&](const QString& line) { log << line; });
    ASSERT_EQ(instance.start({}), SingleInstance::Role::primary);
    struct stat info { };
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    QSignalSpy links(&instance, &SingleInstance::linksReceived);
    QSignalSpy reopens(&instance, &SingleInstance::reopenRequested);
    const QString socketPath = QDir(folder).filePath(QStringLiteral("instance.sock"));
    // Each message goes on its own connection; the server must drop the bad ones and go on.
    const QByteArray hostile[] = {
        QByteArray("delete\nkovradesktop://lock\n\n"), // unknown verb
        QByteArray("open\n\n"), // open without links
        QByteArray("reopen\nkovradesktop://lock\n\n"), // reopen with links
        QByteArray(SingleInstance::maxMessageBytes + 10, 'x'), // oversized, no end
        QByteArray("open\nkovradesktop://lock"), // never finished: dropped after the answer time
        QByteArray("\x00\xff\xfe\n\n", 5), // binary garbage
    };
    for (const QByteArray& message : hostile) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        ASSERT_TRUE(socket.waitForConnected(2000));
        socket.write(message);
        socket.flush();
        QTest::qWait(50);
        socket.abort();
    }
    QTest::qWait(700);
    EXPECT_EQ(links.count(), 0);
    EXPECT_EQ(reopens.count(), 0);

    // A well-formed message still gets through and is answered.
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    ASSERT_TRUE(socket.waitForConnected(2000));
    socket.write("open\nkovradesktop://connections\nkovradesktop://lock\n\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return links.count() == 1; }, 5000));
    EXPECT_EQ(links.first().first().toStringList(),
        (QStringList { "kovradesktop://connections", "kovradesktop://lock" }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket.bytesAvailable() >= 3; }, 2000));
    EXPECT_EQ(socket.readAll(), QByteArray("ok\n"));
}

TEST(SingleInstance, RefusesAFolderThatIsNotPrivate)
{
    test::TempHome home;
    const QString open = QDir(home.path()).filePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkpath(open));
    ::chmod(QFile::encodeName(open).constData(), 0777);
    // Made private when it is ours.
    EXPECT_TRUE(SingleInstance::ensurePrivateFolder(open));
    struct stat info { };
    ::stat(QFile::encodeName(open).constData(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A symbolic link is never followed.
    const QString link = QDir(home.path()).filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(open, link));
    EXPECT_FALSE(SingleInstance::ensurePrivateFolder(link));
}

} // namespace
} // namespace kovra
