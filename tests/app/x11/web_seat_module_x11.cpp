// The web seat module from the real kovra-desktop: a run that shows no web seat at launch (a
// host's) has not mapped the web engine; its first web seat loads the module after the application
// started, binds it to the program's own functions and starts the engine on a page that computes.
#include "kovra_build_paths.h"
#include "support/async_wait.h"
#include "support/temp_home.h"
#include "support/xvfb_test_main.h"

#include <QProcess>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

TEST(WebSeatModuleRun, TheFirstWebSeatOfAHostRunLoadsTheModuleAndItsEngineStarts)
{
    if (!test::onXvfbDisplay())
        GTEST_SKIP() << "no Xvfb display";
    test::TempHome home;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    p.setProcessEnvironment(env);
    p.start(QString::fromLatin1(KOVRA_DESKTOP_PATH), { QStringLiteral("--web-seat-selftest") });
    ASSERT_TRUE(p.waitForStarted(10000));
    test::pumpUntil([&] { return p.state() == QProcess::NotRunning; }, 75s);
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(5000);
        FAIL() << "kovra-desktop --web-seat-selftest did not end: "
               << QString::fromUtf8(p.readAllStandardOutput()).toStdString();
    }
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << out.toStdString();
    EXPECT_EQ(p.exitCode(), 0) << out.toStdString()
                               << QString::fromUtf8(p.readAllStandardError()).toStdString();
    for (const char* wanted : { "PASS the web engine is not mapped before the first web seat",
             "PASS the web seat module loaded", "PASS the web engine is mapped once the module loaded",
             "PASS the web engine started and its page computed: the page answered 42 to 6 * 7",
             "RESULT: PASS" })
        EXPECT_TRUE(lines.contains(QString::fromLatin1(wanted))) << wanted << "\n" << out.toStdString();
}

} // namespace
} // namespace kovra
