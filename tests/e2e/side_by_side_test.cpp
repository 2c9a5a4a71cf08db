// Two cases' hosts at once: two kovra-desktop processes, each in the fresh home a case gets (no
// port set by the case) and on a display of its own, host on loopback side by side. Neither reaches
// the other's listeners (agent hook, media server, gateway) nor judges the other's media server.
#include "kovra_build_paths.h"
#include "platform/defaults.h"
#include "support/async_wait.h"
#include "support/process_tree.h"
#include "support/temp_home.h"
#include "support/xvfb_server.h"

#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

// One case's host: its home (the environment while it was made), its display and its program.
struct CaseHost {
    std::unique_ptr<kovra::test::TempHome> home;
    std::unique_ptr<kovra::test::XvfbServer> display;
    std::unique_ptr<QProcess> app;
    std::string log;

    const std::string& read()
    {
        log += app->readAll().toStdString();
        return log;
    }
    // The number after `prefix` in the log, once it is there.
    std::optional<int> number(const QString& prefix)
    {
        const auto match = QRegularExpression(QRegularExpression::escape(prefix) + QStringLiteral("(\\d+)"))
                               .match(QString::fromStdString(read()));
        return match.hasMatch() ? std::optional(match.captured(1).toInt()) : std::nullopt;
    }
};

// Made while the previous host's home is still the environment's: a nested TempHome moves it for
// this one and the child takes the environment of the moment it starts.
void start(CaseHost& host)
{
    host.home = std::make_unique<kovra::test::TempHome>();
    const auto settings = kovra::platform::Defaults::standard();
    settings.setBool("host.loopbackOnly", true); // hosts on loopback: its media server and gateway
    settings.setString("cloud.defaultRelayUrl", ""); // no relay leg
    host.display = std::make_unique<kovra::test::XvfbServer>();
    ASSERT_TRUE(host.display->ok()) << "Xvfb did not start";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(host.display->display()));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    host.app = std::make_unique<QProcess>();
    host.app->setProcessEnvironment(env);
    host.app->setProcessChannelMode(QProcess::MergedChannels);
    host.app->start(QStringLiteral(KOVRA_DESKTOP_PATH), {});
    ASSERT_TRUE(host.app->waitForStarted(10000));
}

void stop(CaseHost& host)
{
    if (host.app && host.app->state() != QProcess::NotRunning) {
        host.app->terminate();
        if (!host.app->waitForFinished(10000)) {
            host.app->kill();
            host.app->waitForFinished(5000);
        }
    }
}

TEST(SideBySideHosts, TwoCasesHostsNeverReachEachOthersListenersNorJudgeEachOthersServer)
{
    std::array<CaseHost, 2> hosts;
    const auto hook = QStringLiteral("agentwatch: started (hook 127.0.0.1:");
    const auto listening = QStringLiteral("server: listening on :");
    // The second starts once the first serves, so its sweep and its binds meet the first's
    // server and listeners if anything is shared.
    start(hosts[0]);
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return hosts[0].number(listening) && hosts[0].number(hook); }, 60s))
        << hosts[0].read();
    start(hosts[1]);
    const bool bothUp = kovra::test::pumpUntil(
        [&] { return hosts[1].number(listening) && hosts[1].number(hook); }, 60s);
    for (CaseHost& host : hosts)
        host.read();
    ASSERT_TRUE(bothUp) << hosts[1].log;

    EXPECT_NE(*hosts[0].number(hook), *hosts[1].number(hook)) << "one agent hook port for both";
    EXPECT_NE(*hosts[0].number(listening), *hosts[1].number(listening)) << "one media server port";
    std::array<pid_t, 2> servers {};
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        SCOPED_TRACE("host " + std::to_string(i + 1));
        const std::string& log = hosts[i].log;
        EXPECT_EQ(log.find("not ours"), std::string::npos) << log;
        EXPECT_EQ(log.find("alone — owned by"), std::string::npos) << log;
        EXPECT_EQ(log.find("could NOT bind"), std::string::npos) << log;
        const auto server = kovra::test::descendantNamed(hosts[i].app->processId(), "zadivur-server");
        ASSERT_TRUE(server) << "no media server of its own\n" << log;
        servers[i] = *server;
    }
    EXPECT_NE(servers[0], servers[1]);
    for (auto it = hosts.rbegin(); it != hosts.rend(); ++it) {
        stop(*it);
        it->home.reset(); // the later home first: each gives back the environment it found
    }
}

} // namespace
