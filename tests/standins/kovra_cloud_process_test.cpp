// The kovra-cloud program's command line: asking for help answers with the usage, a wrong switch
// is refused with it.
#include "kovra_build_paths.h"

#include <QProcess>
#include <gtest/gtest.h>

namespace {

struct CommandLineCase {
    QStringList arguments;
    int status;
    bool usageOnStdout; // else on standard error
};

TEST(KovraCloudProcess, HelpAnswersWithTheUsageAndAWrongSwitchIsRefusedWithIt)
{
    const std::vector<CommandLineCase> cases {
        { { QStringLiteral("--help") }, 0, true },
        { { QStringLiteral("-h") }, 0, true },
        { { QStringLiteral("--plain"), QStringLiteral("--help") }, 0, true },
        { { QStringLiteral("--no-such-switch") }, 2, false },
        { { QStringLiteral("--port") }, 2, false },
    };
    for (const auto& c : cases) {
        QProcess cloud;
        cloud.start(QStringLiteral(KOVRA_CLOUD_PATH), c.arguments);
        ASSERT_TRUE(cloud.waitForFinished(10000)) << c.arguments.join(' ').toStdString() << " kept running";
        const QString out = QString::fromUtf8(cloud.readAllStandardOutput());
        const QString err = QString::fromUtf8(cloud.readAllStandardError());
        EXPECT_EQ(cloud.exitCode(), c.status) << c.arguments.join(' ').toStdString() << "\n" << err.toStdString();
        const QString& usage = c.usageOnStdout ? out : err;
        EXPECT_TRUE(usage.contains(QStringLiteral("usage: kovra-cloud")))
            << c.arguments.join(' ').toStdString() << ": " << usage.toStdString();
        if (c.usageOnStdout) {
            EXPECT_TRUE(out.contains(QStringLiteral("--relay-url"))) << out.toStdString();
        }
    }
}

} // namespace
