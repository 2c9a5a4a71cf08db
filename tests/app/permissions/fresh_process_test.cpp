#include "kit_fixture.h"
#include "kovra_build_paths.h"
#include "platform/defaults.h"
#include "support/xvfb_server.h"

#include <QProcess>

namespace kovra::test {
namespace {

struct Answer {
    int status = -1;
    QString out, err;
};

Answer runCheck(const QProcessEnvironment& env)
{
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QStringLiteral(KOVRA_DESKTOP_PATH), { QStringLiteral("--permission-check") });
    if (!child.waitForFinished(30000)) {
        child.kill();
        child.waitForFinished();
    }
    return { child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1,
        QString::fromUtf8(child.readAllStandardOutput()), QString::fromUtf8(child.readAllStandardError()) };
}

TEST(PermissionCheck, AnswersOneSortedLineFromTheXServerAndTheSimulatedGrants)
{
    TempHome home;
    XvfbServer x;
    ASSERT_FALSE(x.display().empty());
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(x.display()));
    env.remove(QStringLiteral("KOVRA_SIM_GRANTS"));
    struct Case {
        const char* grants;
        const char* display;
        const char* line;
    };
    const Case cases[] = {
        { nullptr, "x", "{\"accessibility\":true,\"screen\":true}\n" },
        { "screen=off", "x", "{\"accessibility\":true,\"screen\":false}\n" },
        { "accessibility=off,listenEvent=denied", "x", "{\"accessibility\":false,\"screen\":true}\n" },
        { "screen=on,accessibility=on", ":9999", "{\"accessibility\":false,\"screen\":false}\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grants ? c.grants : "none");
        auto caseEnv = env;
        if (c.grants)
            caseEnv.insert(QStringLiteral("KOVRA_SIM_GRANTS"), QString::fromLatin1(c.grants));
        if (std::string(c.display) != "x")
            caseEnv.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(c.display));
        const auto answer = runCheck(caseEnv);
        EXPECT_EQ(answer.status, 0);
        EXPECT_EQ(answer.out.toStdString(), c.line);
    }
    // A fresh process answers from the X server itself, not from what its host part has not asked
    // yet (that answered "false" about one run in three).
    auto onX = env;
    onX.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    for (int run = 0; run < 6; ++run) {
        const auto answer = runCheck(onX);
        EXPECT_EQ(answer.out.toStdString(), "{\"accessibility\":true,\"screen\":true}\n") << "run " << run;
    }
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::path(home.path().toStdString()) / ".kovra/permissions.json"))
        << "a --permission-check run writes no state file";
}

struct FreshChild : KitFixture {
    void SetUp() override
    {
        KitFixture::SetUp();
        auto identity = AppIdentity::current();
        identity.executable = KOVRA_DESKTOP_PATH;
        AppIdentity::set(identity);
    }
};

TEST_F(FreshChild, TheRunningAppAsksAFreshCopyAndReadsItsLastLine)
{
    XvfbServer x;
    ASSERT_FALSE(x.display().empty());
    const QByteArray saved = qgetenv("DISPLAY");
    qputenv("DISPLAY", QByteArray::fromStdString(x.display()));
    qputenv("KOVRA_SIM_GRANTS", "accessibility=off");
    const auto answer = VQPermissionWizard::askFreshChild(20);
    qunsetenv("KOVRA_SIM_GRANTS");
    qputenv("DISPLAY", saved);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (GrantMap { { "accessibility", false }, { "screen", true } }));

    // A child that cannot start, or does not end in time, is no answer.
    auto identity = AppIdentity::current();
    identity.executable = "/nonexistent/kovra-desktop";
    AppIdentity::set(identity);
    EXPECT_EQ(VQPermissionWizard::askFreshChild(2), std::nullopt);
    environment["APP_SANDBOX_CONTAINER_ID"] = "x";
    identity.executable = KOVRA_DESKTOP_PATH;
    AppIdentity::set(identity);
    EXPECT_EQ(VQPermissionWizard::askFreshChild(2), std::nullopt) << "a sandboxed app never asks";
    environment.clear();
    identity.executable = "/bin/sleep";
    AppIdentity::set(identity);
    EXPECT_EQ(VQPermissionWizard::askFreshChild(0.3), std::nullopt)
        << "sleep --permission-check fails; no line";
}

TEST(PermissionCheck, AFreshCopyLeavesTheRunningAppAlone)
{
    // A running app holds the instance lock; a fresh copy asked a question answers it and never
    // reaches that app (no hand-over, no second launch), and writes no state file.
    TempHome home;
    platform::Defaults::standard().setBool("autostart2", false);
    XvfbServer x;
    ASSERT_FALSE(x.display().empty());
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(x.display()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.remove(QStringLiteral("KOVRA_SIM_GRANTS"));
    QProcess app;
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(KOVRA_DESKTOP_PATH), {});
    QByteArray log;
    const auto waitFor = [&](const QByteArray& text) {
        for (int i = 0; i < 300 && !log.contains(text) && app.state() != QProcess::NotRunning; ++i) {
            app.waitForReadyRead(100);
            log += app.readAllStandardError();
        }
        return log.contains(text);
    };
    ASSERT_TRUE(waitFor("), pid ")) << log.toStdString(); // the launch line: the kit's step has run
    const auto stateFile = std::filesystem::path(home.path().toStdString()) / ".kovra/permissions.json";
    ASSERT_TRUE(std::filesystem::exists(stateFile)) << "the running app wrote what it read";
    const auto written = std::filesystem::last_write_time(stateFile);
    const auto answer = runCheck(env);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.out.toStdString(), "{\"accessibility\":true,\"screen\":true}\n");
    app.waitForReadyRead(500);
    log += app.readAllStandardError();
    EXPECT_EQ(app.state(), QProcess::Running);
    EXPECT_FALSE(log.contains("handed-over")) << log.toStdString();
    EXPECT_FALSE(log.contains("reopen")) << log.toStdString();
    EXPECT_EQ(std::filesystem::last_write_time(stateFile), written) << "only the running app writes it";
    app.terminate();
    app.waitForFinished(10000);
}

TEST(PermissionCheck, OutputParsingTakesOnlyTheLastBraceLine)
{
    struct Case {
        const char* output;
        std::optional<GrantMap> map;
    };
    const Case cases[] = {
        { "{\"screen\":false}\nnoise\n{\"screen\":true}\n", GrantMap { { "screen", true } } },
        { "{\"screen\":true}\n{not json\n", std::nullopt },
        { "{\"screen\":1}\n", std::nullopt },
        { "[true]\n", std::nullopt },
        { "", std::nullopt },
        { "\n\n{\"a\":true,\"b\":false}", GrantMap { { "a", true }, { "b", false } } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(VQPermissionWizard::parseFreshAnswer(c.output), c.map) << c.output;
}

TEST_F(KitFixture, CheckWithoutAConfigurationIsNotMeasured)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(VQPermissionWizard::runPermissionCheckCLI(), 2);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(), "permission-check: NOT MEASURED (configure() has not run)\n");
    auto permissions = hostPermissions();
    permissions.push_back(permissions[0]);
    permissions.back().probe = [] { return true; }; // the later one wins
    VQPermissionWizard::permissions = permissions;
    testing::internal::CaptureStdout();
    EXPECT_EQ(VQPermissionWizard::runPermissionCheckCLI(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\"accessibility\":false,\"screen\":true}\n");
}

} // namespace
} // namespace kovra::test
