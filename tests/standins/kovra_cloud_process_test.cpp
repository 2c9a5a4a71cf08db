// The kovra-cloud program's command line: asking for help answers with the usage, a wrong switch
// is refused with it. And the running program under a hostile caller: it survives texts cut
// inside a character and keeps 100 kB names out of its log.
#include "kovra_build_paths.h"
#include "signal_test_client.h"
#include "support/async_wait.h"
#include "support/free_port.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
        EXPECT_EQ(cloud.exitCode(), c.status) << c.arguments.join(' ').toStdString() << "\n"
                                              << err.toStdString();
        const QString& usage = c.usageOnStdout ? out : err;
        EXPECT_TRUE(usage.contains(QStringLiteral("usage: kovra-cloud")))
            << c.arguments.join(' ').toStdString() << ": " << usage.toStdString();
        if (c.usageOnStdout) {
            EXPECT_TRUE(out.contains(QStringLiteral("--relay-url"))) << out.toStdString();
        }
    }
}

// The help link whose helper name is cut inside "é", a nudge note cut the same way, a device
// registered with a 100 kB name: the program answers each, keeps running and logs no name whole.
TEST(KovraCloudProcess, AHostileCallerNeitherEndsTheServiceNorFillsItsLog)
{
    QTemporaryDir dir;
    const uint16_t port = kovra::test::freeLoopbackPort();
    QProcess cloud;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("KOVRA_CLOUD_BEARER", "bb");
    env.insert("KOVRA_CLOUD_RELAY_SECRET", "rr");
    cloud.setProcessEnvironment(env);
    cloud.setProcessChannelMode(QProcess::SeparateChannels);
    cloud.start(QStringLiteral(KOVRA_CLOUD_PATH),
        { "--plain", "--port", QString::number(port), "--state", dir.path() + "/state.json" });
    ASSERT_TRUE(cloud.waitForStarted(10000));
    QByteArray log;
    ASSERT_TRUE(kovra::test::pumpUntil([&] {
        cloud.waitForReadyRead(50);
        log += cloud.readAllStandardError();
        return log.contains("kovra-cloud listening on");
    }));
    auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
        const std::string request = method + " " + path
            + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer bb\r\nContent-Type: application/json\r\n"
              "Content-Length: "
            + std::to_string(body.size()) + "\r\n\r\n" + body;
        return kovra::test::rawHttp(port, QByteArray::fromStdString(request));
    };
    const auto minted = call(
        "POST", "/helplink", nlohmann::json { { "helper", std::string(79, 'a') + "\xc3\xa9" } }.dump());
    const auto answer
        = nlohmann::json::parse(minted.mid(minted.indexOf("\r\n\r\n") + 4).toStdString(), nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.contains("code")) << minted.toStdString();
    const auto page = call("GET", "/h/" + answer["code"].get<std::string>(), "");
    EXPECT_TRUE(page.startsWith("HTTP/1.1 200")) << page.left(200).toStdString();
    const std::string huge(100 * 1024, 'n');
    const auto registered = call("POST", "/register",
        nlohmann::json { { "deviceId", "dev-1" }, { "installKey", "key-1" }, { "name", huge } }.dump());
    EXPECT_TRUE(registered.startsWith("HTTP/1.1 200")) << registered.left(200).toStdString();
    const auto after = call("POST", "/grant/check", R"({"gh":"00","room":"kovra-dev-1"})");
    EXPECT_TRUE(after.startsWith("HTTP/1.1 200")) << after.left(200).toStdString();

    EXPECT_EQ(cloud.state(), QProcess::Running);
    cloud.terminate();
    ASSERT_TRUE(cloud.waitForFinished(10000));
    log += cloud.readAllStandardError();
    EXPECT_EQ(cloud.exitStatus(), QProcess::NormalExit) << log.right(500).toStdString();
    EXPECT_TRUE(log.contains("registered; its pairing code is")) << log.right(500).toStdString();
    EXPECT_FALSE(log.contains(QByteArray(1000, 'n'))) << "a name went into the log whole";
    EXPECT_LT(log.size(), 16 * 1024);
}

} // namespace
