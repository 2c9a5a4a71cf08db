// The kit's switches on the real program: the lint (clean, a state file another program writes,
// the self-tests, the demo's refusal), the legacy repair's usage and dry run, the window shots'
// usage and a window too small for its pages; and the lint over a broken configuration.
#include "app/permissions/cli/window_shots.h"
#include "app/permissions/permission_lint.h"
#include "kit_fixture.h"
#include "kovra_build_paths.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>

namespace kovra {
namespace {

using test::TempHome;

struct Ran {
    int status = -1;
    QString out, err;
};

Ran runDesktop(const QStringList& arguments, const std::map<QString, QString>& extra = {})
{
    auto env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("VQ_DRAG_DEMO"));
    env.remove(QStringLiteral("VQ_WINDOWSHOT_HEIGHT"));
    for (const auto& [name, value] : extra)
        env.insert(name, value);
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QStringLiteral(KOVRA_DESKTOP_PATH), arguments);
    if (!child.waitForFinished(90000)) {
        child.kill();
        child.waitForFinished();
    }
    return { child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1,
        QString::fromUtf8(child.readAllStandardOutput()), QString::fromUtf8(child.readAllStandardError()) };
}

TEST(KitSwitches, LintAnswersOnTheAppsConfiguration)
{
    TempHome home;
    auto ran = runDesktop({ QStringLiteral("--permission-lint") });
    EXPECT_EQ(ran.status, 0) << ran.err.toStdString();
    EXPECT_EQ(ran.out, QStringLiteral("permission-lint: 2 permission(s) meet the bar\n"));

    // Another program writes the state file: the collision, status 1.
    QDir(home.path()).mkpath(QStringLiteral(".kovra"));
    QFile foreign(QDir(home.path()).filePath(QStringLiteral(".kovra/permissions.json")));
    ASSERT_TRUE(foreign.open(QIODevice::WriteOnly));
    foreign.write(R"({"accessibilityCheckbox":true,"canMoveOtherWindows":false})");
    foreign.close();
    ran = runDesktop({ QStringLiteral("--permission-lint") });
    EXPECT_EQ(ran.status, 1);
    EXPECT_TRUE(ran.out.startsWith(QStringLiteral("state-file-collision: ") + foreign.fileName()
        + QStringLiteral(" is written by something other than this wizard")))
        << ran.out.toStdString();
    EXPECT_TRUE(ran.out.endsWith(QStringLiteral(
        "Fix: set VQPermissionState.fileName = \"permissions-wizard.json\" before configure().\n")));

    ran = runDesktop({ QStringLiteral("--permission-lint"), QStringLiteral("--selftest") });
    EXPECT_EQ(ran.status, 0) << ran.out.toStdString();
    for (const char* line : { "permission-lint selftest OK", "stale-grant selftest OK (1 control, 4 decoys",
             "drag-helper selftest OK (placement 9",
             "drag-companion adapter selftest OK (2 capable, 2 decoys)" })
        EXPECT_TRUE(ran.out.contains(QLatin1String(line))) << line << "\n" << ran.out.toStdString();

    // The stale-grant self-test can fail: handed the background plan, its foreground case does.
    ran = runDesktop({ QStringLiteral("--permission-lint"), QStringLiteral("--selftest"),
        QStringLiteral("--force-fail") });
    EXPECT_EQ(ran.status, 1) << ran.out.toStdString();
    EXPECT_TRUE(ran.out.contains(QLatin1String("stale-grant selftest FAILED: foreground successor (Restart "
                                               "Kovra, a click) has no -g (decoy)\n")))
        << ran.out.toStdString();
    EXPECT_TRUE(ran.out.contains(QLatin1String("permission-lint selftest OK"))) << "the others still pass";
}

TEST(KitSwitches, TheDragDemoRefusesUnlessSwitchedOnAndWritesItsFile)
{
    TempHome home;
    QTemporaryDir out;
    // The refusal comes first, also for a pane that does not exist; it goes to the file too.
    const auto ran = runDesktop({ QStringLiteral("--permission-lint"), QStringLiteral("--drag-demo"),
        QStringLiteral("camera"), QStringLiteral("--out"), out.path() });
    EXPECT_EQ(ran.status, 9);
    EXPECT_TRUE(ran.out.startsWith(
        QStringLiteral(R"({"refused":"needs VQ_DRAG_DEMO=1 and 120 s with nobody at this computer","idle_s":)")))
        << ran.out.toStdString();
    QFile file(QDir(out.path()).filePath(QStringLiteral("drag-demo.jsonl")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), ran.out);
}

TEST(KitSwitches, LegacyRepairUsageAndDryRun)
{
    TempHome home;
    for (const QStringList& args : { QStringList { QStringLiteral("--permission-repair-legacy") },
             QStringList { QStringLiteral("--permission-repair-legacy"), QStringLiteral("--dry-run"),
                 QStringLiteral("--apply") } }) {
        const auto ran = runDesktop(args);
        EXPECT_EQ(ran.status, 2);
        EXPECT_EQ(
            ran.out, QStringLiteral("usage: --permission-repair-legacy --dry-run | --apply | --selftest\n"));
    }
    const auto dry
        = runDesktop({ QStringLiteral("--permission-repair-legacy"), QStringLiteral("--dry-run") });
    EXPECT_EQ(dry.status, 0) << dry.err.toStdString();
    const QStringList lines = dry.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines.front().startsWith(QStringLiteral("legacy repair (dry run, nothing changed): own id ")))
        << dry.out.toStdString();
    EXPECT_TRUE(lines.front().contains(
        QStringLiteral("; list of registered copies: NOT READ (this desktop keeps none); owned folders: ")));
    EXPECT_TRUE(
        lines.back().endsWith(QStringLiteral(" found")) && lines.back().startsWith(QStringLiteral("  ")));
    // Apply runs the plan; the tools Linux lacks report their steps, and the status stays 0.
    const auto apply
        = runDesktop({ QStringLiteral("--permission-repair-legacy"), QStringLiteral("--apply") });
    EXPECT_EQ(apply.status, 0) << apply.err.toStdString();
    EXPECT_TRUE(apply.out.startsWith(QStringLiteral("legacy repair (apply): own id ")))
        << apply.out.toStdString();
    // With --selftest only the self-test runs.
    const auto self = runDesktop({ QStringLiteral("--permission-repair-legacy"), QStringLiteral("--selftest"),
        QStringLiteral("--apply") });
    EXPECT_FALSE(self.out.contains(QStringLiteral("legacy repair (")));
}

TEST(KitSwitches, WindowShotsNeedAFolderAndReportAWindowTooSmall)
{
    TempHome home;
    const auto usage = runDesktop({ QStringLiteral("--permission-windowshot") });
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err.trimmed(), QStringLiteral("usage: --permission-windowshot <dir>"));

    QTemporaryDir out;
    const auto ran = runDesktop({ QStringLiteral("--permission-windowshot"), out.path() },
        { { QStringLiteral("VQ_WINDOWSHOT_HEIGHT"), QStringLiteral("500") } });
    EXPECT_EQ(ran.status, 1) << ran.out.toStdString();
    const QStringList lines = ran.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    int clipped = 0, companions = 0;
    for (const QString& line : lines) {
        if (line.startsWith(QStringLiteral("wrote "))
            && line.endsWith(QStringLiteral("  CLIPPED by 60pt (window below the 560pt minimum)")))
            ++clipped;
        if (line.startsWith(QStringLiteral("wrote ") + out.path() + QStringLiteral("/companion-")))
            ++companions;
    }
    EXPECT_EQ(clipped, 20) << ran.out.toStdString();
    EXPECT_EQ(companions, 6);
    EXPECT_TRUE(
        ran.out.contains(QStringLiteral("windowshot: 26 frames at 660x500 (+6 drag-panel frames)\n")));
    EXPECT_TRUE(ran.out.contains(
        QStringLiteral("windowshot: content runs past the fold on summary-dark, screen-dark")));
    EXPECT_TRUE(QFile::exists(QDir(out.path()).filePath(QStringLiteral("companion-granted-light.png"))));
}

// The lint over a configuration with a broken permission: its findings, status 1.
struct LintRun : test::KitFixture { };

TEST_F(LintRun, ABrokenConfigurationGivesItsFindings)
{
    auto permissions = hostPermissions();
    permissions[0].bullets.clear();
    configure(permissions, false);
    testing::internal::CaptureStdout();
    const int status = VQPermissionWizard::runLintCLI({ "kovra-desktop", "--permission-lint" });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("[screen] "), std::string::npos) << out;
    VQPermissionWizard::permissions.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(VQPermissionWizard::runLintCLI({ "kovra-desktop" }), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "permission-lint: NOT MEASURED (configure() has not run, or this app declares no permissions)\n");
}

// Window shots in process: a page that never settles is left out and said, and the run fails.
struct WindowShotRun : test::KitFixture { };

TEST_F(WindowShotRun, APageThatNeverSettlesIsReportedNotRendered)
{
    configure(hostPermissions(), false);
    VQPermissionWizard::contentHeight = 870;
    QTemporaryDir out;
    VQWindowShots::settleLimit = 0.3;
    VQWindowShots::pageBuilder = [](const VQWindowShots::PageInputs& in, bool dark) -> QWidget* {
        auto* page = new QLabel(QStringLiteral("page %1").arg(in.step));
        page->setStyleSheet(
            dark ? QStringLiteral("background:#111;color:#eee") : QStringLiteral("background:#eee"));
        if (in.step == 0 && in.forcedDidAsk)
            page->setProperty(VQWindowShots::settlingProperty, true); // busy for good
        return page;
    };
    testing::internal::CaptureStdout();
    const int status = VQWindowShots::run(out.path().toStdString());
    const std::string printed = testing::internal::GetCapturedStdout();
    VQWindowShots::pageBuilder = {};
    VQWindowShots::settleLimit = 3.0;
    EXPECT_EQ(status, 1);
    // No legacy identifiers here: 8 shots, 22 frames expected, the two busy ones left out.
    EXPECT_NE(printed.find("not rendered " + out.path().toStdString()
                  + "/window-screen-waiting-dark.png  (did not settle within 0.3 s)"),
        std::string::npos)
        << printed;
    EXPECT_NE(printed.find("windowshot: NOT MEASURED, 20 of 22 frames\n"), std::string::npos) << printed;
    EXPECT_FALSE(QFile::exists(QDir(out.path()).filePath(QStringLiteral("window-screen-waiting-light.png"))));
    EXPECT_TRUE(QFile::exists(QDir(out.path()).filePath(QStringLiteral("window-screen-light.png"))));
}

} // namespace
} // namespace kovra
