// kovra-desktop's launch with the account layer: the keychain lanes' self-test switch, a stalled
// keyring that delays the launch by no more than the read budget, the account's preferences pulled
// at launch, and the clone guard at launch.
#include "app/account/account_keychain.h"
#include "cloud_server.h"
#include "desktop_run.h"
#include "kovra_build_paths.h"
#include "platform/defaults.h"
#include "platform/keychain.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <gtest/gtest.h>

#include <fstream>
#include <string_view>

namespace kovra::account {
namespace {

// The account layer's self-test switches, as the README runs them (a test build is unsigned, so
// the keyring is not measured), and the keyring's in a build run as a signed one.
TEST(AccountLaunch, SelfTestSwitchesAnswerWithTheirStatus)
{
    struct Row {
        const char* name;
        const char* line;
        int status;
        const char* keyring = nullptr; // a simulated keyring in a build run as a signed one
    };
    const Row switches[] = {
        { "--keychain-bound-selftest", "keyring lanes selftest: all passed", 0 },
        { "--selftest-signin", "signin selftest: all passed", 0 },
        { "--selftest-account-person", "account-person selftest: all passed (38 checks)", 0 },
        { "--selftest-keyring",
            "keyring: NOT MEASURED, this build is not signed by the maker's key, so it keeps no sign-in in the "
            "desktop keyring",
            3 },
        { "--selftest-keyring", "keyring: reachable, no keyring on this account yet (no such item)", 0,
            "ok" },
        { "--selftest-keyring",
            "keyring: NOT MEASURED, no desktop keyring answers for Secret Service in this session (no Secret "
            "Service on the session bus), so no sign-in is kept there",
            3, "absent" },
        { "--selftest-keyring",
            "keyring: NOT MEASURED, the desktop keyring's Secret Service did not answer or its collection is "
            "locked",
            3, "locked" },
    };
    for (const auto& row : switches) {
        test::TempHome home;
        std::map<QString, QString> env;
        if (row.keyring)
            env = { { "KOVRA_SIM_KEYCHAIN", row.keyring }, { "KOVRA_TEST_SIGNED_BUILD", "1" } };
        Desktop run({ QString::fromLatin1(row.name) }, env);
        ASSERT_TRUE(run.process().waitForFinished(30000)) << row.name;
        EXPECT_EQ(run.process().exitCode(), row.status) << row.name;
        const QByteArray out = run.process().readAllStandardOutput();
        EXPECT_TRUE(out.contains(row.line)) << row.name;
        // The keyring's line in this desktop's words: a status, the desktop keyring.
        for (const char* foreign : { "OSStatus", "keychain", "Keychain" })
            EXPECT_TRUE(std::string_view(row.name) != "--selftest-keyring" || !out.contains(foreign))
                << row.name << ": " << out.toStdString();
    }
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

// A sign-in stored before the launch: the roster watch starts with the launch and opens its line to
// the pairing service for that account; a device change pushed on it reaches the app.
TEST(AccountLaunch, StoredSignInOpensTheRosterLine)
{
    test::TempHome home;
    constexpr const char* bearer = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    const std::string token = "account-token-of-ada-1234";
    cloud::CloudSettings cloudSettings;
    cloudSettings.bearer = bearer;
    cloud::CloudServer cloud(cloudSettings, (home.path() + "/cloud.json").toStdString());
    ASSERT_TRUE(cloud.listenPlain(QHostAddress::LocalHost, 0));
    cloud.state().addAccountToken(token);
    const auto settings = platform::Defaults::standard();
    settings.setBool("autostart2", false);
    const std::string origin = "127.0.0.1:" + std::to_string(cloud.port());
    settings.setString("cloud.pairingBase", "http://" + origin);
    settings.setString("cloud.pairingSocketOrigin", "ws://" + origin);
    settings.setBool("cloud.allowPlainForTests", true);
    settings.setString("cloud.bearer", bearer);
    // No keyring here: the identity waits in the owner-only file store.
    const AccountIdentity ada { "ada@example.com", "Ada", token, double(time(nullptr) + 86400) };
    ASSERT_EQ(platform::makeFileKeychain(platform::defaultFileKeychainFolder())
                  ->add(AccountKeychain::kService, "identity", ada.toJson()),
        platform::KeychainStatus::success);

    Desktop run({}, { { "KOVRA_SIM_KEYCHAIN", "absent" }, { "KOVRA_TEST_SIGNED_BUILD", "1" } });
    ASSERT_TRUE(run.waitForLine(QStringLiteral("account: session loaded (signed in)")))
        << run.errors().toStdString();
    ASSERT_TRUE(run.waitForLine(QStringLiteral("roster-push: line open"))) << run.errors().toStdString();
    EXPECT_EQ(cloud.rosterLines(), 1);
    cloud.pushRoster("0a1b2c3d4e5f", "added");
    EXPECT_TRUE(run.waitForLine(QStringLiteral("roster-push: added 0a1b2c3d4e5f announced")))
        << run.errors().toStdString();
    EXPECT_FALSE(run.errors().contains(QString::fromStdString(token)));
}

// The launch pulls the account's preferences: the newer scheme and tunnel intent are taken, and
// the host lock's own newer policy goes back up to the account.
TEST(AccountLaunch, LaunchPullsTheAccountsPreferences)
{
    test::TempHome home;
    constexpr const char* bearer = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    const std::string token = "account-token-of-ada-5678";
    cloud::CloudSettings cloudSettings;
    cloudSettings.bearer = bearer;
    cloud::CloudServer cloud(cloudSettings, (home.path() + "/cloud.json").toStdString());
    ASSERT_TRUE(cloud.listenPlain(QHostAddress::LocalHost, 0));
    cloud.state().addAccountToken(token);
    const auto settings = platform::Defaults::standard();
    settings.setBool("autostart2", false);
    const std::string origin = "127.0.0.1:" + std::to_string(cloud.port());
    settings.setString("cloud.pairingBase", "http://" + origin);
    settings.setString("cloud.pairingSocketOrigin", "ws://" + origin);
    settings.setBool("cloud.allowPlainForTests", true);
    settings.setString("cloud.bearer", bearer);
    settings.setString("device_id_v1", "0a1b2c3d4e5f");
    settings.setString("kovra.lock.policy", R"({"mode":"always","networks":[]})");
    settings.setInteger("kovra.lock.policyUpdatedAt", 2000);
    cloud.setPrefs(token,
        { { "theme", "ocean" }, { "updatedAt", 5 }, { "lockPolicy", R"({"mode":"off","networks":[]})" },
            { "lockPolicyUpdatedAt", 1000 },
            { "devices", { { "0a1b2c3d4e5f", { { "anywhere", false }, { "updatedAt", 7 } } } } } });
    const AccountIdentity ada { "ada@example.com", "Ada", token, double(time(nullptr) + 86400) };
    ASSERT_EQ(platform::makeFileKeychain(platform::defaultFileKeychainFolder())
                  ->add(AccountKeychain::kService, "identity", ada.toJson()),
        platform::KeychainStatus::success);

    Desktop run({}, { { "KOVRA_SIM_KEYCHAIN", "absent" }, { "KOVRA_TEST_SIGNED_BUILD", "1" } });
    ASSERT_TRUE(run.waitForLine(QStringLiteral("kovra lock: account policy sync pushed (remote stamp 1000)")))
        << run.errors().toStdString();
    ASSERT_TRUE(run.waitForLine(QStringLiteral("kovra lock: account policy push HTTP 200 (stamp 2000)")))
        << run.errors().toStdString();
    EXPECT_EQ(cloud.prefs(token).value("lockPolicyUpdatedAt", 0), 2000);
    EXPECT_EQ(cloud.prefs(token).value("lockPolicy", ""), R"({"mode":"always","networks":[]})");
    EXPECT_EQ(settings.string("pro_theme"), std::optional<std::string>("ocean"));
    EXPECT_EQ(settings.integer("pro_theme_updatedAt"), 5);
    EXPECT_EQ(settings.integer("anywhereIntentUpdatedAt"), 7);
    EXPECT_FALSE(settings.boolValue("anywhereIntent"));
    EXPECT_FALSE(run.errors().contains(QString::fromStdString(token)));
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
