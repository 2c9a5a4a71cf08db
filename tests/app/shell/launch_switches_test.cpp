#include "app/shell/launch_switches.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

// A registry whose jobs return their own distinct status, so a case shows which job ran.
LaunchSwitches registryWithFakeJobs()
{
    LaunchSwitches switches;
    const std::pair<const char*, int> jobs[] = {
        { "--selftest-login-gate", 40 },
        { "--reconnect-selftest", 41 },
        { "--permission-check", 42 },
        { "--fit-selftest", 43 },
        { "--keyhook-selftest", 50 },
        { "--selftest-keyring", 51 },
        { "--keychain-bound-selftest", 52 },
        { "--clip-thread-stress", 53 },
    };
    for (const auto& [name, status] : jobs)
        switches.attach(QString::fromLatin1(name), [status = status](const QStringList&) { return status; });
    switches.addOption(
        QStringLiteral("--permission-shot"), QStringLiteral("open the permission window for a screenshot"));
    return switches;
}

struct MatchCase {
    const char* what;
    QStringList arguments;
    int early; // status of the early job that runs, or -1
    int afterLaunch; // status of the after-launch job, or -1
    bool commandLineRun;
    std::optional<QString> unknown;
};

TEST(LaunchSwitches, PhaseAndPrecedenceTable)
{
    const MatchCase cases[] = {
        { "plain launch", {}, -1, -1, false, std::nullopt },
        { "a link is not a switch", { "kovradesktop://connect?code=1" }, -1, -1, false, std::nullopt },
        { "early switch", { "--reconnect-selftest" }, 41, -1, true, std::nullopt },
        { "login gate goes first of all", { "--permission-check", "--selftest-login-gate" }, 40, -1, true,
            std::nullopt },
        { "early order, not argument order", { "--fit-selftest", "--reconnect-selftest" }, 41, -1, true,
            std::nullopt },
        { "anywhere on the line", { "a", "b", "--permission-check" }, 42, -1, true, std::nullopt },
        { "after launch only", { "--keyhook-selftest" }, -1, 50, true, std::nullopt },
        { "early wins over after launch", { "--keyhook-selftest", "--fit-selftest" }, 43, 50, true,
            std::nullopt },
        { "after-launch order", { "--selftest-keyring", "--keychain-bound-selftest" }, -1, 52, true,
            std::nullopt },
        { "whole argument only: suffix", { "--reconnect-selftest=1" }, -1, -1, true,
            QString("--reconnect-selftest=1") },
        { "whole argument only: prefix", { "x--permission-check" }, -1, -1, false, std::nullopt },
        { "case matters", { "--Permission-Check" }, -1, -1, true, QString("--Permission-Check") },
        { "slot without a job is unknown", { "--hero-shot", "/tmp" }, -1, -1, true, QString("--hero-shot") },
        { "declared option", { "--permission-shot", "page" }, -1, -1, true, std::nullopt },
        { "unknown option", { "--bogus" }, -1, -1, true, QString("--bogus") },
        { "a short option is an option too", { "-x" }, -1, -1, true, QString("-x") },
        { "a link with a dash is still a link", { "-kovradesktop://x" }, -1, -1, false, std::nullopt },
        { "value after a switch", { "--clip-thread-stress", "5" }, -1, 53, true, std::nullopt },
    };
    const LaunchSwitches switches = registryWithFakeJobs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LaunchSwitch* early = switches.match(LaunchPhase::early, c.arguments);
        const LaunchSwitch* after = switches.match(LaunchPhase::afterLaunch, c.arguments);
        EXPECT_EQ(early ? early->job(c.arguments) : -1, c.early);
        EXPECT_EQ(after ? after->job(c.arguments) : -1, c.afterLaunch);
        EXPECT_EQ(LaunchSwitches::isCommandLineRun(c.arguments), c.commandLineRun);
        EXPECT_EQ(switches.unknownOption(c.arguments), c.unknown);
    }
}

TEST(LaunchSwitches, SlotsAreFixedAndNamesUnique)
{
    LaunchSwitches switches;
    EXPECT_THROW(switches.attach(QStringLiteral("--not-a-slot"), [](const QStringList&) { return 0; }),
        std::invalid_argument);
    auto named = [](const char* name) {
        LaunchSwitch sw;
        sw.name = QString::fromLatin1(name);
        sw.phase = LaunchPhase::afterLaunch;
        sw.order = 250;
        sw.job = [](const QStringList&) { return 7; };
        return sw;
    };
    EXPECT_THROW(switches.add(named("--fit-selftest")), std::invalid_argument);
    EXPECT_THROW(switches.add(named("no-dashes")), std::invalid_argument);
    switches.add(named("--agent-selftest"));
    const LaunchSwitch* sw = switches.match(LaunchPhase::afterLaunch, { QStringLiteral("--agent-selftest") });
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->job({}), 7);

    // The fixed order: early switches first, the login gate at the very front.
    const auto all = switches.all();
    EXPECT_EQ(all.front().name, QStringLiteral("--selftest-login-gate"));
    for (size_t i = 1; i < all.size(); ++i) {
        const bool phaseOrder
            = all[i - 1].phase == LaunchPhase::early || all[i].phase == LaunchPhase::afterLaunch;
        EXPECT_TRUE(phaseOrder && (all[i - 1].phase != all[i].phase || all[i - 1].order < all[i].order))
            << all[i - 1].name.toStdString() << " before " << all[i].name.toStdString();
    }
}

TEST(LaunchSwitches, ValuesAndUsage)
{
    const QStringList args { "--permission-windowshot", "/tmp/out" };
    EXPECT_EQ(
        LaunchSwitches::valueAfter(args, QStringLiteral("--permission-windowshot")), QString("/tmp/out"));
    EXPECT_EQ(
        LaunchSwitches::valueAfter({ "--permission-windowshot" }, QStringLiteral("--permission-windowshot")),
        std::nullopt);
    EXPECT_EQ(LaunchSwitches::usageError(QStringLiteral("--permission-windowshot"), QStringLiteral("<dir>")),
        LaunchExit::usage);
}

TEST(LaunchSwitches, HelpListsOnlySwitchesWithJobs)
{
    const QString help = registryWithFakeJobs().helpText(QStringLiteral("kovra-desktop"));
    EXPECT_TRUE(help.startsWith(QStringLiteral("usage: kovra-desktop")));
    EXPECT_TRUE(help.contains(QStringLiteral("--reconnect-selftest")));
    EXPECT_TRUE(help.contains(QStringLiteral("--permission-shot")));
    EXPECT_FALSE(help.contains(QStringLiteral("--hero-shot")));
}

TEST(LaunchSwitches, HelpPutsThePersonsSwitchesFirstAndEndsWithTheFooter)
{
    LaunchSwitches switches = registryWithFakeJobs();
    switches.add({ QStringLiteral("--open"), LaunchPhase::afterLaunch, 500, QStringLiteral("view a host"),
        [](const QStringList&) { return 0; }, true, LaunchAudience::person });
    switches.addOption(QStringLiteral("--pair-code"), QStringLiteral("the code"), LaunchAudience::person);
    const QString help = switches.helpText(QStringLiteral("kovra-desktop"), QStringLiteral("Files:\n  x\n"));
    const auto at = [&](const char* text) { return help.indexOf(QString::fromLatin1(text)); };
    ASSERT_GE(at("Viewing your computers:"), 0);
    EXPECT_LT(at("Viewing your computers:"), at("--open"));
    EXPECT_LT(at("--open"), at("--pair-code"));
    EXPECT_LT(at("--pair-code"), at("Help, self-tests and tools:"));
    EXPECT_LT(at("Help, self-tests and tools:"), at("--reconnect-selftest"));
    EXPECT_TRUE(help.endsWith(QStringLiteral("Files:\n  x\n")));
}

TEST(LaunchSwitches, ShortFormsAreSpelledOut)
{
    EXPECT_EQ(LaunchSwitches::expandShortForms({ "-h", "a" }), QStringList({ "--help", "a" }));
    EXPECT_EQ(LaunchSwitches::expandShortForms({ "-hx" }), QStringList({ "-hx" }));
}

} // namespace
} // namespace kovra
