// kovra-desktop --reconnect-windowshot: refused outside a capture run (9), its usage line without a
// folder (2), and inside a run both appearances written as PNG files (0), in a network namespace of
// the test's own so no VNC session can be watching.
#include "kovra_build_paths.h"
#include "rail/netns_case.h"
#include "services/capture_run.h"
#include "support/temp_home.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kovra {
namespace {

struct Outcome {
    int status = -1;
    QString out, err;
};

Outcome desktop(const QStringList& arguments, QProcessEnvironment env)
{
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QString::fromLatin1(KOVRA_DESKTOP_PATH), arguments);
    Outcome r;
    if (!p.waitForFinished(60000))
        return r;
    r.status = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

TEST(ReconnectWindowshot, RefusedOutsideACaptureRun)
{
    test::TempHome home;
    QTemporaryDir out;
    auto env = QProcessEnvironment::systemEnvironment();
    env.remove(QString::fromLatin1(CaptureGate::kRunVariable));
    const Outcome r = desktop({ "--reconnect-windowshot", out.path() }, env);
    EXPECT_EQ(r.status, 9);
    EXPECT_TRUE(r.err.startsWith("capture refused: ")) << r.err.toStdString();
    EXPECT_TRUE(QDir(out.path()).isEmpty());
}

TEST(ReconnectWindowshot, InsideARunBothAppearancesAreWritten)
{
    RAIL_IN_NAMESPACE();
    if (!test::CaptureRun::machineNamable())
        GTEST_SKIP() << "this machine has no machine id to name it by";
    test::TempHome home;
    test::CaptureRun run;
    const Outcome usage = desktop({ "--reconnect-windowshot" }, run.environment());
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err, "usage: --reconnect-windowshot <dir>\n");

    QTemporaryDir out;
    const QString folder = out.path() + "/shots";
    const Outcome shot = desktop({ "--reconnect-windowshot", folder }, run.environment());
    EXPECT_EQ(shot.status, 0) << shot.out.toStdString() << shot.err.toStdString();
    const QStringList lines = shot.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << shot.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith("wrote " + folder + "/reconnect-light.png 540x"));
    EXPECT_TRUE(lines[1].startsWith("wrote " + folder + "/reconnect-dark.png 540x"));
    const QImage light(folder + "/reconnect-light.png"), dark(folder + "/reconnect-dark.png");
    ASSERT_FALSE(light.isNull());
    ASSERT_FALSE(dark.isNull());
    EXPECT_EQ(light.width(), 1080) << "rendered at scale 2";
    // The backgrounds: 0.98 white in light, 0.16 in dark.
    EXPECT_EQ(qGray(light.pixel(2, 2)), 250);
    EXPECT_EQ(qGray(dark.pixel(2, 2)), 41);
    // Nothing of a move was read or written.
    EXPECT_FALSE(QDir(home.path() + "/xdg-data/KovraDesktop/kovra").exists());
}

} // namespace
} // namespace kovra
