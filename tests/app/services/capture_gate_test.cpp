// The capture gate: the VNC verdict over netstat's text as a table, run identifiers and folders,
// the refusals of check() in their order over a fake run and a fake presence tool, a real x11vnc
// with a client on loopback in a network namespace of the test's own, and kovra-desktop's two
// window-shot switches refusing outside a run with their texts and statuses.
#include "app/services/capture_gate.h"
#include "kovra_build_paths.h"
#include "platform/paths.h"
#include "platform/process_runner.h"
#include "rail/netns_case.h"
#include "services/capture_run.h"
#include "support/temp_home.h"
#include "support/xvfb_server.h"

#include <QDir>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <fstream>

namespace kovra {
namespace {

std::string fileText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kHeadings = "Active Internet connections (servers and established)\n"
                              "Proto Recv-Q Send-Q Local Address           Foreign Address         State\n";

TEST(CaptureGate, ScreenSharingVerdictTable)
{
    struct Case {
        const char* what;
        int status;
        bool normalExit;
        std::string text;
        bool watching;
    };
    const Case cases[] = {
        { "nothing on the port", 0, true, kHeadings + "tcp 0 0 127.0.0.1.7880 127.0.0.1.40000 ESTABLISHED\n",
            false },
        { "an empty listing", 0, true, "", true },
        { "no headings", 0, true, "tcp 0 0 127.0.0.1.7880 127.0.0.1.40000 ESTABLISHED\n", true },
        { "netstat failed", 1, true, kHeadings, true },
        { "netstat killed", 0, false, kHeadings, true },
        { "a VNC server only listening", 0, true, kHeadings + "tcp 0 0 *.5900 *.* LISTEN\n", false },
        { "this computer viewing another's VNC", 0, true,
            kHeadings + "tcp 0 0 10.0.0.2.45678 10.0.0.9.5900 ESTABLISHED\n", false },
        { "a session watching on 5900", 0, true,
            kHeadings + "tcp 0 0 10.0.0.2.5900 10.0.0.9.45678 ESTABLISHED\n", true },
        { "a session watching display 1's port", 0, true,
            kHeadings + "tcp 0 0 127.0.0.1.5901 127.0.0.1.45678 ESTABLISHED\n", true },
        { "an IPv6 session", 0, true,
            kHeadings + "tcp 0 0 [0000000000000000FFFF00000100007F].5900 x ESTABLISHED\n", true },
        { "a port that only starts like it", 0, true,
            kHeadings + "tcp 0 0 127.0.0.1.59001 127.0.0.1.45678 ESTABLISHED\n", false },
        { "a session that ended", 0, true, kHeadings + "tcp 0 0 127.0.0.1.5900 127.0.0.1.45678 TIME_WAIT\n",
            false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(CaptureGate::screenSharingVerdict(c.status, c.normalExit, c.text), c.watching) << c.what;

    // The kernel's table rendered as netstat prints it; a table that cannot be read stays none.
    EXPECT_EQ(CaptureGate::netstatText(std::nullopt), std::nullopt);
    const std::vector<platform::TcpSocketRow> rows { { "*.5900", "*.*", "LISTEN", 0, {} },
        { "127.0.0.1.5900", "127.0.0.1.45678", "ESTABLISHED", 0, {} } };
    const auto text = CaptureGate::netstatText(rows);
    ASSERT_TRUE(text);
    EXPECT_TRUE(CaptureGate::screenSharingVerdict(0, true, *text)) << *text;
    EXPECT_FALSE(
        CaptureGate::screenSharingVerdict(0, true, *CaptureGate::netstatText(std::vector { rows[0] })));
}

TEST(CaptureGate, LiveRunsByIdentifierAndFolder)
{
    test::TempHome home;
    const auto make = [](const std::string& id, bool request, bool result) {
        const auto folder = CaptureGate::runDir(id);
        std::filesystem::create_directories(folder);
        if (request)
            std::ofstream(folder / "request.json") << "{}";
        if (result)
            std::ofstream(folder / "result.json") << "{}";
    };
    make("live-1", true, false);
    make("done-1", true, true);
    make("empty-1", false, false);
    make("with blank", true, false);
    make("a/b", true, false);
    std::ofstream(CaptureGate::runDir("") / "request.json") << "{}"; // the runs folder itself
    struct Case {
        const char* id;
        bool live;
    };
    const Case cases[]
        = { { "live-1", true }, { "done-1", false }, { "empty-1", false }, { "missing", false },
              { "with blank", false }, { "a/b", false }, { ".", false }, { "..", false }, { "", false } };
    for (const Case& c : cases)
        EXPECT_EQ(CaptureGate::liveRun(c.id), c.live) << c.id;
    EXPECT_EQ(CaptureGate::runDir("live-1"), platform::Paths::home() / ".kovra-capture/runs/live-1");
}

TEST(CaptureGate, RefusalsInTheirOrder)
{
    RAIL_IN_NAMESPACE(); // this namespace's TCP table holds no one else's connections
    if (!test::CaptureRun::machineNamable())
        GTEST_SKIP() << "this machine has no machine id to name it by";
    test::TempHome home;
    qunsetenv(CaptureGate::kRunVariable);
    EXPECT_EQ(CaptureGate::check().why,
        "this process was not started by the capture harness (KOVRA_CAPTURE_RUN is not set); start a run "
        "with: kovra-capture run kovra-desktop <job>");
    qputenv(CaptureGate::kRunVariable, "run-1");
    EXPECT_EQ(CaptureGate::check().why, "this computer is not the Rig; capture runs only there");
    platform::Defaults::standard().setString(
        CaptureGate::kRigModelsKey, platform::SystemInfo().modelIdentifier());
    platform::Defaults::standard().setString(CaptureGate::kRigUUIDsKey, "another-machine");
    EXPECT_EQ(CaptureGate::check().why, "this computer is not the Rig; capture runs only there") << "model alone";

    struct Case {
        const char* what;
        std::optional<int> presence;
        std::string why;
    };
    const Case cases[] = {
        { "no presence tool", std::nullopt, "hands-off-check is not installed, so presence cannot be read" },
        { "someone is here", 1, "someone is at this computer (hands-off-check exit 1)" },
        { "nobody is here", 0, "" },
    };
    for (const Case& c : cases) {
        test::TempHome run;
        test::CaptureRun capture(c.presence, "run-1");
        qputenv(CaptureGate::kRunVariable, "run-2");
        EXPECT_EQ(CaptureGate::check().why, "KOVRA_CAPTURE_RUN names no live capture run on this computer")
            << c.what;
        qputenv(CaptureGate::kRunVariable, "run-1");
        const auto verdict = CaptureGate::check();
        EXPECT_EQ(verdict.why, c.why) << c.what;
        EXPECT_EQ(verdict.ok, c.why.empty()) << c.what;
        if (c.presence) {
            EXPECT_EQ(fileText(platform::Paths::home() / ".local/bin/grace"), "30\n") << c.what;
        }
    }
    qunsetenv(CaptureGate::kRunVariable);
}

TEST(CaptureGate, AVncSessionOnThisComputerRefuses)
{
    RAIL_IN_NAMESPACE();
    platform::runProcess(
        { .program = "ip", .arguments = { "link", "set", "lo", "up" } }, std::chrono::seconds(5));
    test::XvfbServer x;
    if (!x.ok())
        GTEST_SKIP() << "Xvfb is not installed";
    // In this namespace the VNC port is free.
    std::unique_ptr<platform::ChildProcess> vnc;
    try {
        vnc = platform::ChildProcess::start({ .program = "x11vnc",
            .arguments
            = { "-display", x.display(), "-rfbport", "5900", "-localhost", "-forever", "-nopw", "-q" },
            .standardError = platform::ChildOutput::discard });
    } catch (const platform::ProcessError&) {
        GTEST_SKIP() << "x11vnc is not installed (scripts/packages.txt lists it)";
    }
    QTcpSocket client;
    bool greeted = false;
    for (int i = 0; i < 100 && !greeted; ++i) {
        client.connectToHost(QStringLiteral("127.0.0.1"), 5900);
        greeted = client.waitForConnected(200) && client.waitForReadyRead(2000)
            && client.readAll().startsWith("RFB ");
        if (!greeted) {
            client.abort();
            QThread::msleep(50);
        }
    }
    ASSERT_TRUE(greeted) << "x11vnc did not answer on 5900";
    EXPECT_TRUE(CaptureGate::screenSharingWatching());
    client.disconnectFromHost();
    client.abort();
    // Only the listener is left (the closed connection lingers in TIME_WAIT on the client's side).
    bool quiet = false;
    for (int i = 0; i < 100 && !quiet; ++i) {
        quiet = !CaptureGate::screenSharingWatching();
        if (!quiet)
            QThread::msleep(50);
    }
    EXPECT_TRUE(quiet) << *CaptureGate::netstatText(platform::ProcessTable::tcpSockets());
}

TEST(CaptureGate, WindowShotsRefuseOutsideARun)
{
    test::TempHome home;
    QTemporaryDir out;
    struct Case {
        QStringList arguments;
        QString error;
        int status;
    };
    const Case cases[] = {
        { { "--hero-shot", out.path() },
            "capture refused: this process was not started by the capture harness", 9 },
        { { "--reconnect-windowshot", out.path() },
            "capture refused: this process was not started by the capture harness", 9 },
        { { "--hero-shot" }, "capture refused: ", 9 },
    };
    for (const Case& c : cases) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QString::fromLatin1(CaptureGate::kRunVariable));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        p.setProcessEnvironment(env);
        p.start(QString::fromLatin1(KOVRA_DESKTOP_PATH), c.arguments);
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), c.status) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(QString::fromUtf8(p.readAllStandardError()).startsWith(c.error))
            << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(QDir(out.path()).isEmpty()) << "nothing rendered";
    }
}

TEST(CaptureGate, InsideARunTheSwitchesGoOnToTheirJobs)
{
    RAIL_IN_NAMESPACE();
    if (!test::CaptureRun::machineNamable())
        GTEST_SKIP() << "this machine has no machine id to name it by";
    test::TempHome home;
    test::CaptureRun run;
    QProcessEnvironment env = run.environment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    struct Case {
        QStringList arguments;
        QString error;
        int status;
    };
    const Case cases[] = {
        { { "--reconnect-windowshot" }, "usage: --reconnect-windowshot <dir>\n", 2 },
        { { "--hero-shot" }, "usage: --hero-shot <dir>\n", 2 },
    };
    for (const Case& c : cases) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(QString::fromLatin1(KOVRA_DESKTOP_PATH), c.arguments);
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), c.status) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(QString::fromUtf8(p.readAllStandardError()), c.error)
            << c.arguments.join(' ').toStdString();
    }
}

} // namespace
} // namespace kovra
