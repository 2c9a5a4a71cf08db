#include "app/permissions/settings_refresh.h"
#include "kit_fixture.h"

#include <QCoreApplication>
#include <QProcess>

#include <csignal>
#include <fstream>

namespace kovra::test {
namespace {

using Refresh = VQSystemSettingsRefresh;

struct SettingsRefresh : KitFixture {
    void TearDown() override
    {
        Refresh::resetProcesses();
        Refresh::restartedAt.reset();
        KitFixture::TearDown();
    }
};

TEST(SettingsRefreshRule, QuitsOnlyASystemSettingsOlderThanTheIdentityChange)
{
    const double t = 2'000'000'000;
    EXPECT_TRUE(Refresh::shouldQuit(true, t, true, t - 60));
    EXPECT_FALSE(Refresh::shouldQuit(true, t, true, t + 60));
    EXPECT_FALSE(Refresh::shouldQuit(true, std::nullopt, true, t - 60));
    EXPECT_FALSE(Refresh::shouldQuit(false, t, true, t - 60));
    EXPECT_FALSE(Refresh::shouldQuit(true, t, false, std::nullopt));
    EXPECT_TRUE(Refresh::shouldQuit(true, t, true, std::nullopt));
}

TEST_F(SettingsRefresh, EpochOnlyMovesForward)
{
    EXPECT_EQ(Refresh::epoch("kovra"), std::nullopt);
    Refresh::recordIdentityChange("kovra", 100);
    Refresh::recordIdentityChange("kovra", 50);
    EXPECT_EQ(Refresh::epoch("kovra"), 100);
    Refresh::recordIdentityChange("kovra", 150);
    EXPECT_EQ(Refresh::epoch("kovra"), 150);
}

TEST_F(SettingsRefresh, QuitEndsOnlyTheCopiesStartedBeforeTheCutoff)
{
    // Two real processes stand for System Settings, one started before the cutoff.
    QProcess older, newer;
    older.start(QStringLiteral("sleep"), { QStringLiteral("30") });
    newer.start(QStringLiteral("sleep"), { QStringLiteral("30") });
    ASSERT_TRUE(older.waitForStarted() && newer.waitForStarted());
    const int olderPID = static_cast<int>(older.processId());
    const int newerPID = static_cast<int>(newer.processId());
    auto& p = Refresh::processes();
    p.running = [&](const std::string& id) {
        std::vector<Refresh::RunningApp> apps;
        if (id != Refresh::bundleID)
            return apps;
        if (older.state() == QProcess::Running)
            apps.push_back({ olderPID, 100.0 });
        if (newer.state() == QProcess::Running)
            apps.push_back({ newerPID, 300.0 });
        return apps;
    };
    p.terminate = [](int pid) { ::kill(pid, SIGTERM); };
    p.forceTerminate = [](int pid) { ::kill(pid, SIGKILL); };
    p.reportedTerminated = [&](int pid) {
        QCoreApplication::processEvents();
        QProcess& which = pid == olderPID ? older : newer;
        return which.state() == QProcess::NotRunning;
    };
    EXPECT_EQ(Refresh::quit("com.example.none", std::nullopt, 0.2), Refresh::QuitResult::notRunning);
    EXPECT_EQ(Refresh::quit(Refresh::bundleID, 40.0, 0.5), Refresh::QuitResult::notRunning);
    EXPECT_EQ(newer.state(), QProcess::Running);

    VQWizardProduct product;
    product.slug = "kovra";
    product.legacyBundleIdentifiers = { "com.example.old" };
    Refresh::recordIdentityChange("kovra", 200);
    EXPECT_TRUE(Refresh::wouldQuitNow(product)) << "the earlier launch decides";
    bool opened = false;
    Refresh::open(VQPermissionProbes::Pane::screenRecording, product, [&] { opened = true; });
    EXPECT_FALSE(opened) << "the quit runs in the background first";
    runUntil(now);
    EXPECT_TRUE(opened);
    EXPECT_EQ(
        count("wizard: System Settings started before this app's identity changed; quit it in the background "
              "before opening the pane: quit"),
        1);
    EXPECT_EQ(Refresh::restartedAt, now);
    EXPECT_EQ(older.state(), QProcess::NotRunning);
    EXPECT_EQ(newer.state(), QProcess::Running) << "a System Settings opened after the change stays";
    EXPECT_EQ(VQPermissionProbes::systemSettings()->opened(),
        std::vector<std::filesystem::path> { VQPermissionProbes::Pane::screenRecording });
    EXPECT_FALSE(Refresh::wouldQuitNow(product));
    product.legacyBundleIdentifiers.clear();
    EXPECT_FALSE(Refresh::wouldQuitNow(product));
    newer.kill();
    newer.waitForFinished();
}

TEST_F(SettingsRefresh, TheSimulatedSystemSettingsIsQuitByLeavingItsList)
{
    platform::WorkspaceApp settings;
    settings.processId = 999999;
    settings.bundleId = Refresh::bundleID;
    VQPermissionProbes::systemSettings()->setRunning({ settings });
    EXPECT_EQ(Refresh::quit(Refresh::bundleID, std::nullopt, 0.5), Refresh::QuitResult::quit);
    EXPECT_TRUE(VQPermissionProbes::systemSettings()->runningApplications().empty());
}

TEST_F(SettingsRefresh, TwinsAreTheOtherInstalledCopiesNames)
{
    const std::filesystem::path root = home.path().toStdString();
    const auto entry
        = [&](const std::string& id, const std::string& name, const std::filesystem::path& program) {
              std::filesystem::create_directories(root / name);
              const auto file = root / name / (id + ".desktop");
              std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=" << name
                                  << "\nExec=" << program.string() << "\n";
              std::ofstream(program) << "#!/bin/sh\n";
              return platform::DesktopEntry { id, name, file, program.string(), "", "" };
          };
    const auto self = root / "self-kovra-desktop";
    auto workspace = std::make_shared<platform::SimWorkspace>();
    auto a = entry("com.ostrel.kovradesktop", "Kovra", root / "copy-a");
    auto b = entry("kovra-desktop", "kovra", root / "copy-b");
    auto gone = entry("com.ostrel.kovradesktop", "Gone", root / "copy-gone");
    std::filesystem::remove(root / "copy-gone");
    auto mine = entry("kovra-desktop", "Mine", self);
    auto other = entry("org.other", "Other", root / "copy-other");
    workspace->setInstalled({ a, b, gone, mine, other });
    VQPermissionProbes::setDesktop(workspace);
    EXPECT_EQ(VQBundleTwins::scan("com.ostrel.kovradesktop", self),
        (std::vector<std::string> { "Kovra", "com.ostrel.kovradesktop", "kovra", "kovra-desktop" }));
    EXPECT_TRUE(VQBundleTwins::scan(std::nullopt, self).empty());
    EXPECT_EQ(VQBundleTwins::listedNames(root / "Kovra" / "com.ostrel.kovradesktop.desktop"),
        (std::vector<std::string> { "Kovra", "com.ostrel.kovradesktop" }));
    VQPermissionProbes::setDesktop(nullptr);
}

} // namespace
} // namespace kovra::test
