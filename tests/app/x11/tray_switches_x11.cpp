// The tray's launch switches run from the real kovra-desktop on a display with and without a tray
// host, and the preview's notice checked from outside the process: the window that had the focus
// keeps it.
#include "kovra_build_paths.h"
#include "platform/defaults.h"
#include "support/temp_home.h"
#include "x11/tray_support.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

struct DesktopRun {
    int status = -1;
    bool crashed = false;
    QStringList lines;
};

DesktopRun runDesktop(const QStringList& args, const QString& home, const QMap<QString, QString>& extra = {})
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.remove("QT_QPA_PLATFORM");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    for (auto it = extra.begin(); it != extra.end(); ++it)
        env.insert(it.key(), it.value());
    p.setProcessEnvironment(env);
    p.start(QString::fromLatin1(KOVRA_DESKTOP_PATH), args);
    DesktopRun run;
    if (!p.waitForStarted(10000))
        return run;
    test::pumpUntil([&] { return p.state() == QProcess::NotRunning; }, 40s);
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(5000);
        return run;
    }
    run.crashed = p.exitStatus() == QProcess::CrashExit;
    run.status = p.exitCode();
    run.lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    return run;
}

QStringList starting(const QStringList& lines, const QString& prefix)
{
    QStringList out;
    for (const QString& l : lines)
        if (l.startsWith(prefix))
            out << l;
    return out;
}

TEST(TraySwitches, MenuBarSelfTestFailsClearlyWithoutATrayHost)
{
    if (!test::onXvfbDisplay())
        GTEST_SKIP() << "no Xvfb display";
    test::TempHome home;
    const DesktopRun run = runDesktop({ "--menubar-selftest" }, home.path());
    EXPECT_FALSE(run.crashed);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.lines.contains("menubar-selftest: no tray host on this display (an XEmbed or "
                                   "StatusNotifierItem tray must run), so the "
                                   "status item cannot be installed"))
        << run.lines.join('\n').toStdString();
    EXPECT_TRUE(
        run.lines.contains("FAIL status item installed with a visible label (no blank menu bar item)"));
}

TEST(TraySwitches, ATrayHostThatStartsAfterTheAppGetsTheIcon)
{
    if (!test::onXvfbDisplay())
        GTEST_SKIP() << "no Xvfb display";
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "a tray host already runs on this display";
    test::TempHome home;
    // A plain launch that neither hosts nor shows the home window, with a private runtime folder
    // for its single-instance lock.
    platform::Defaults::standard().setBool("autostart2", false);
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    QFile::setPermissions(
        runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("KOVRA_LAUNCH_QUIET", "1");
    env.remove("QT_QPA_PLATFORM");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(QString::fromLatin1(KOVRA_DESKTOP_PATH), {});
    ASSERT_TRUE(app.waitForStarted(10000));
    QString out;
    const auto said = [&](const char* line) {
        return test::pumpUntil(
                   [&] {
                       out += QString::fromUtf8(app.readAll());
                       return out.contains(QLatin1String(line)) || app.state() == QProcess::NotRunning;
                   },
                   30s)
            && out.contains(QLatin1String(line));
    };
    EXPECT_TRUE(said("presence: no system tray here")) << out.toStdString();
    {
        test::TrayHost tray;
        ASSERT_TRUE(tray.ok()) << tray.why().toStdString();
        EXPECT_TRUE(said("presence: a system tray appeared; the icon shows there")) << out.toStdString();
        EXPECT_EQ(app.state(), QProcess::Running);
    }
    app.terminate();
    EXPECT_TRUE(app.waitForFinished(15000));
}

TEST(TraySwitches, MenuBarSelfTestPassesWithATrayHost)
{
    test::TrayHost tray;
    if (!tray.ok())
        GTEST_SKIP() << tray.why().toStdString();
    test::TempHome home;
    const DesktopRun run = runDesktop({ "--menubar-selftest" }, home.path());
    EXPECT_FALSE(run.crashed) << "the tray icon outlived the application";
    EXPECT_EQ(run.status, 0) << run.lines.join('\n').toStdString();
    EXPECT_EQ(starting(run.lines, "PASS ").size(), 7);
    EXPECT_TRUE(starting(run.lines, "FAIL ").isEmpty());
    EXPECT_EQ(run.lines.value(run.lines.size() - 1), "menubar-selftest: OK");
}

TEST(TraySwitches, ToastSelfTestEndsWithTheInk3ControlAsItsOneFailure)
{
    test::TrayHost tray;
    if (!tray.ok())
        GTEST_SKIP() << tray.why().toStdString();
    test::TempHome home;
    const DesktopRun run = runDesktop({ "--menubar-toast-selftest" }, home.path());
    EXPECT_FALSE(run.crashed);
    EXPECT_EQ(run.status, 1);
    // The brand's fixed colours put ink3 at 4.54:1 on the card: the negative control's FAIL is
    // the only one, by the check's own rule.
    EXPECT_EQ(starting(run.lines, "FAIL "),
        QStringList({ "FAIL NEGATIVE CONTROL: ink3 is NOT AA (4.54:1), which is why no text uses it" }))
        << run.lines.join('\n').toStdString();
    EXPECT_EQ(starting(run.lines, "PASS ").size(), 14);
    EXPECT_EQ(run.lines.value(run.lines.size() - 1), "menubar-toast-selftest: 1 FAILURE(S)");
}

TEST(TraySwitches, PreviewNoticeHangsUnderTheIconAndLeavesTheFocusAlone)
{
    test::TrayHost tray;
    if (!tray.ok())
        GTEST_SKIP() << tray.why().toStdString();
    const QString xdotool = QStandardPaths::findExecutable("xdotool");
    if (xdotool.isEmpty())
        GTEST_SKIP() << "needs xdotool";
    const auto activeWindow = [&] {
        QProcess p;
        p.start(xdotool, { "getactivewindow" });
        p.waitForFinished(5000);
        return QString::fromLatin1(p.readAllStandardOutput()).trimmed().toULongLong();
    };
    // A window of this process holds the focus before the notice comes.
    QWidget keeper;
    keeper.setWindowTitle("focus keeper");
    keeper.resize(200, 100);
    keeper.move(40, 200);
    keeper.show();
    // The window manager may still be starting: ask until it has given the window the focus.
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            keeper.activateWindow();
            QProcess::execute(xdotool, { "windowactivate", QString::number(keeper.winId()) });
            QTest::qWait(200);
            return activeWindow() == keeper.winId();
        },
        20s));

    test::TempHome home;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("KOVRA_TOAST_SECONDS", "3");
    env.remove("QT_QPA_PLATFORM");
    p.setProcessEnvironment(env);
    p.start(QString::fromLatin1(KOVRA_DESKTOP_PATH), { "--menubar-toast-preview" });
    ASSERT_TRUE(test::pumpUntil([&] { return p.canReadLine() || p.state() == QProcess::NotRunning; }, 20s));
    const QString line = QString::fromUtf8(p.readLine()).trimmed();
    const QRegularExpression form(
        R"(^preview: notice up for 3\.0s at \((\d+)\.0, (\d+)\.0, 330\.0, (\d+)\.0\)$)");
    const auto m = form.match(line);
    ASSERT_TRUE(m.hasMatch()) << line.toStdString();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect notice(m.captured(1).toInt(), m.captured(2).toInt(), 330, m.captured(3).toInt());
    EXPECT_TRUE(screen.contains(notice));
    EXPECT_GT(notice.center().x(), screen.width() / 2) << "under the icon at the top right";
    EXPECT_LT(notice.top(), 60);
    QTest::qWait(500);
    EXPECT_EQ(activeWindow(), keeper.winId()) << "the notice took the focus";
    EXPECT_TRUE(keeper.isActiveWindow());
    ASSERT_TRUE(test::pumpUntil([&] { return p.state() == QProcess::NotRunning; }, 20s));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
}

} // namespace
} // namespace kovra
