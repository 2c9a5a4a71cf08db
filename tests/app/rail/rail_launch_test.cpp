// kovra-desktop at launch follows the stored tunnel intent through the helper engine, and says
// plainly why it does not when kovra-privd is missing or this copy may not ask for it.
#include "app/rail/rail_daemon_gate.h"
#include "kovra_build_paths.h"
#include "netns_case.h"
#include "platform/defaults.h"
#include "support/root_only_dir.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

#include <filesystem>

namespace kovra::rail {
namespace {

// kovra-desktop in the test's home (hosting off), its standard error read until a line shows.
class Desktop {
public:
    explicit Desktop(bool anyCopyAsks)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        if (anyCopyAsks)
            env.insert("KOVRA_LOGIN_GATE_ANY_COPY", "1");
        else
            env.remove("KOVRA_LOGIN_GATE_ANY_COPY");
        process_.setProcessEnvironment(env);
        process_.start(QString::fromLatin1(KOVRA_DESKTOP_PATH), {});
    }
    ~Desktop()
    {
        process_.kill();
        process_.waitForFinished(5000);
    }
    bool waitFor(const QString& text, int ms = 30000)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            err_ += QString::fromUtf8(process_.readAllStandardError());
            if (err_.contains(text))
                return true;
            if (process_.state() == QProcess::NotRunning)
                return false;
            process_.waitForReadyRead(50);
        }
        return false;
    }
    std::string errors() const { return err_.toStdString(); }

private:
    QProcess process_;
    QString err_;
};

void quietHome(const std::string& socket)
{
    auto settings = platform::Defaults::standard();
    settings.setBool("autostart2", false);
    settings.setString("anywhereEngine", "helper"); // never the machine's own NetworkManager
    settings.setString("rail.helperSocket", socket);
}

TEST(RailLaunch, TheStoredIntentBringsTheRailUpThroughTheHelper)
{
    RAIL_IN_NAMESPACE();
    test::TempHome home;
    platform::runProcess(
        { .program = "ip", .arguments = { "link", "set", "lo", "up" } }, std::chrono::seconds(5));
    test::RootOnlyDir sockets; // the app follows "rail.helperSocket" only to a folder only root writes
    const std::string socket = (sockets.path() / "privd.sock").string();
    auto helper = platform::ChildProcess::start({ .program = KOVRA_FAKE_PRIVD_PATH,
        .arguments = { "--socket", socket },
        .outputFile = home.path().toStdString() + "/fake-privd.log" });
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i)
        QThread::msleep(25);
    quietHome(socket); // no stored intent: on
    Desktop desktop(true);
    EXPECT_TRUE(desktop.waitFor(
        "anywhere: bringing the rail up at launch (intent ON; helper engine, no prompts possible)"))
        << desktop.errors();
    EXPECT_TRUE(desktop.waitFor("anywhere: rail UP at 10.77.0.3 (engine=helper, ")) << desktop.errors();
}

TEST(RailLaunch, SaysPlainlyWhyTheRailStaysDown)
{
    if (std::filesystem::exists("/etc/systemd/system/kovra-privd.socket")
        || std::filesystem::exists("/lib/systemd/system/kovra-privd.socket"))
        GTEST_SKIP() << "kovra-privd is installed on this machine";
    struct Case {
        bool anyCopyAsks;
        QString line;
    };
    const Case cases[] = {
        { true,
            "anywhere: kovra-privd (the private tunnel's helper) is not installed: no kovra-privd.socket "
            "unit" },
        { false, "which is not an installed copy, so it does not ask for kovra-privd" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        test::TempHome home;
        quietHome(home.path().toStdString() + "/nothing-here.sock");
        Desktop desktop(c.anyCopyAsks);
        EXPECT_TRUE(
            desktop.waitFor("anywhere: intent is ON but the rail daemon is not approved yet — staying quiet"))
            << desktop.errors();
        EXPECT_TRUE(desktop.waitFor(c.line)) << desktop.errors();
    }
}

} // namespace
} // namespace kovra::rail
