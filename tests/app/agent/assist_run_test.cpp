// Where remote help asks: "KOVRA_AUTH_BASE" over the setting, https only unless the test setting
// allows plain http, never an address without a host; the real program stops at such an address
// without asking anything.
#include "app/agent/assist_run.h"
#include "kovra_build_paths.h"
#include "support/temp_home.h"

#include <QProcess>
#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(AssistBase, TheEnvironmentWinsAndOnlyHttpsIsUsedOutsideTests)
{
    struct Case {
        std::optional<std::string> env;
        std::string setting;
        bool plain;
        std::optional<std::string> base;
    };
    const std::string origin = "https://assist.example.test";
    const Case cases[] = {
        { std::nullopt, origin + "/", false, origin },
        { std::string(), origin, false, origin },
        { std::string("https://other.test//"), origin, false, std::string("https://other.test") },
        { std::string("http://127.0.0.1:9"), origin, false, std::nullopt },
        { std::string("http://127.0.0.1:9"), origin, true, std::string("http://127.0.0.1:9") },
        { std::string("ftp://x.test"), origin, true, std::nullopt },
        { std::string("https://"), origin, false, std::nullopt },
        { std::nullopt, "assist.example.test", false, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(assistBase(c.env, c.setting, c.plain), c.base) << c.env.value_or("-") << " " << c.setting;
}

TEST(AssistRun, AnAddressThatIsNotHttpsEndsTheRunBeforeAnythingIsAsked)
{
    test::TempHome home;
    auto env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.insert(QStringLiteral("KOVRA_AUTH_BASE"), QStringLiteral("http://127.0.0.1:9"));
    QProcess run;
    run.setProcessEnvironment(env);
    run.start(
        QStringLiteral(KOVRA_DESKTOP_PATH), { QStringLiteral("--assist"), QStringLiteral("ABCD-1234") });
    ASSERT_TRUE(run.waitForFinished(30000));
    EXPECT_EQ(run.exitCode(), 1);
    EXPECT_EQ(QString::fromUtf8(run.readAllStandardError()),
        QStringLiteral("assist: the assist service's address is not an https address\n"));
}

} // namespace
} // namespace kovra
