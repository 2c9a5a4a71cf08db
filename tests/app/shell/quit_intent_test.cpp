// The person's quit marker: its two lines, and the launch of the real program removing a marker
// left by the last quit (a signal's ending writes none).
#include "app/shell/quit_intent.h"
#include "kovra_build_paths.h"
#include "platform/defaults.h"
#include "support/temp_home.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kovra {
namespace {

TEST(QuitIntent, ThePersonsQuitIsMarkedAndTheNextLaunchRemovesIt)
{
    test::TempHome home;
    const auto marker = QuitIntent::markerPath();
    EXPECT_EQ(marker, std::filesystem::path(home.path().toStdString()) / "xdg-config/kovramymac/user-quit");
    QuitIntent::recordIfUserInitiated();
    std::ifstream file(marker);
    std::string when, boot;
    ASSERT_TRUE(std::getline(file, when) && std::getline(file, boot));
    const QDateTime at = QDateTime::fromString(QString::fromStdString(when), Qt::ISODate);
    EXPECT_TRUE(at.isValid() && when.back() == 'Z') << when;
    EXPECT_LE(std::abs(at.secsTo(QDateTime::currentDateTimeUtc())), 60);
    EXPECT_GT(std::stoll(boot), 0);
    EXPECT_LE(std::stoll(boot), QDateTime::currentSecsSinceEpoch());

    // The program's launch removes it; ended by a signal, it leaves none behind.
    platform::Defaults::standard().setBool("autostart2", false);
    QProcess desktop;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    desktop.setProcessEnvironment(env);
    desktop.start(QStringLiteral(KOVRA_DESKTOP_PATH), {});
    ASSERT_TRUE(desktop.waitForStarted(10000));
    QElapsedTimer clock;
    clock.start();
    QString errors;
    while (!errors.contains(QStringLiteral("launch: ")) && clock.elapsed() < 30000
        && desktop.state() != QProcess::NotRunning) {
        desktop.waitForReadyRead(100);
        errors += QString::fromUtf8(desktop.readAllStandardError());
    }
    ASSERT_TRUE(errors.contains(QStringLiteral("launch: "))) << errors.toStdString();
    while (std::filesystem::exists(marker) && clock.elapsed() < 30000)
        desktop.waitForReadyRead(100);
    EXPECT_FALSE(std::filesystem::exists(marker));
    ::kill(static_cast<pid_t>(desktop.processId()), SIGTERM);
    ASSERT_TRUE(desktop.waitForFinished(20000));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

} // namespace
} // namespace kovra
