// kovra-desktop's launch with the account layer: the keychain lanes' self-test switch, a stalled
// keyring that delays the launch by no more than the read budget, and the clone guard at launch.
#include "kovra_build_paths.h"
#include "platform/defaults.h"
#include "support/temp_home.h"

#include <QElapsedTimer>
#include <QProcess>
#include <gtest/gtest.h>

#include <fstream>

namespace kovra::account {
namespace {

// One run of kovra-desktop in the test's home; killed when the test ends.
class Desktop {
public:
    Desktop(QStringList arguments, const std::map<QString, QString>& extra = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        for (const auto& [key, value] : extra)
            env.insert(key, value);
        process_.setProcessEnvironment(env);
        process_.setProgram(QStringLiteral(KOVRA_DESKTOP_PATH));
        process_.setArguments(arguments);
        clock_.start();
        process_.start();
    }
    ~Desktop()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    /// Milliseconds from the start until standard error held `text`; none when it never did.
    std::optional<qint64> waitForLine(const QString& text, int ms = 30000)
    {
        while (clock_.elapsed() < ms) {
            err_ += QString::fromUtf8(process_.readAllStandardError());
            if (err_.contains(text))
                return clock_.elapsed();
            if (process_.state() == QProcess::NotRunning && !process_.bytesAvailable())
                return std::nullopt;
            process_.waitForReadyRead(50);
        }
        return std::nullopt;
    }
    QProcess& process() { return process_; }
    const QString& errors() const { return err_; }

private:
    QProcess process_;
    QElapsedTimer clock_;
    QString err_;
};

TEST(AccountLaunch, KeychainBoundSelfTestSwitchExitsZero)
{
    test::TempHome home;
    Desktop run({ QStringLiteral("--keychain-bound-selftest") });
    ASSERT_TRUE(run.process().waitForFinished(30000));
    EXPECT_EQ(run.process().exitCode(), 0);
    EXPECT_TRUE(run.process().readAllStandardOutput().contains("keychain-bound selftest: all passed"));
}

// A keyring that never answers (the simulated keyring's stall switch) holds the launch for the read
// budget at most: the session is loaded, signed out, and the outage is said once.
TEST(AccountLaunch, StalledKeyringDelaysLaunchByNoMoreThanTheBudget)
{
    test::TempHome home;
    platform::Defaults::standard().setBool("autostart2", false);
    const QString loaded = QStringLiteral("account: session loaded");
    qint64 baseline = 0;
    {
        Desktop run({}, { { "KOVRA_SIM_KEYCHAIN", "ok" }, { "KOVRA_TEST_SIGNED_BUILD", "1" } });
        const auto at = run.waitForLine(loaded);
        ASSERT_TRUE(at) << run.errors().toStdString();
        baseline = *at;
    }
    Desktop run({}, { { "KOVRA_SIM_KEYCHAIN", "stalled" }, { "KOVRA_TEST_SIGNED_BUILD", "1" } });
    const auto at = run.waitForLine(loaded);
    ASSERT_TRUE(at) << run.errors().toStdString();
    EXPECT_LT(*at - baseline, 3000 + 2500) << "baseline " << baseline << " ms, stalled " << *at << " ms";
    EXPECT_TRUE(run.errors().contains(QStringLiteral("account: session loaded (signed out)")));
    EXPECT_EQ(run.errors().count(QStringLiteral("account: the keychain did not answer")), 1);
    EXPECT_TRUE(run.errors().contains(QStringLiteral("treated as unavailable (not signed out)")));
}

// Settings minted on another machine: the launch renews the id, install key and LAN secret.
TEST(AccountLaunch, CloneAtLaunchGivesAFreshIdentity)
{
    std::ifstream machineId("/etc/machine-id");
    std::string hardware;
    if (!(machineId >> hardware) || hardware.empty())
        GTEST_SKIP() << "no /etc/machine-id here: the clone check cannot run";
    test::TempHome home;
    const auto settings = platform::Defaults::standard();
    settings.setBool("autostart2", false);
    settings.setString("device_id_v1", "0a1b2c3d4e5f");
    settings.setString("device_id_hw_v1", "another-machine-0000");
    settings.setString("install_key_v1", "install-key-of-the-other-machine");
    settings.setString("lan_secret_v1", "lan-secret-of-the-other-machine");
    Desktop run({}, { { "KOVRA_SIM_KEYCHAIN", "ok" } });
    ASSERT_TRUE(run.waitForLine(
        QStringLiteral("clone detected, regenerating id + install key + Wi-Fi pairing secret")))
        << run.errors().toStdString();
    ASSERT_TRUE(run.waitForLine(QStringLiteral("account: session loaded")));
    const auto id = settings.string("device_id_v1");
    ASSERT_TRUE(id);
    EXPECT_NE(*id, "0a1b2c3d4e5f");
    EXPECT_EQ(id->size(), 12u);
    EXPECT_EQ(settings.string("device_id_hw_v1"), hardware);
    EXPECT_NE(settings.string("install_key_v1"), "install-key-of-the-other-machine");
    EXPECT_NE(settings.string("lan_secret_v1"), "lan-secret-of-the-other-machine");
    EXPECT_FALSE(run.errors().contains(QStringLiteral("lan-secret-of-the-other-machine")));
}

} // namespace
} // namespace kovra::account
