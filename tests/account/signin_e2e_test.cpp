// Browser sign-in with the real program: kovra-desktop, the fake browser (a second launch carries
// the redirect, forwarded to the running copy) and the account service of the cloud stand-in on
// loopback.
#include "app/account/lan_auth.h"
#include "cloud_server.h"
#include "desktop_run.h"
#include "platform/defaults.h"
#include "platform/keychain.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QFile>
#include <gtest/gtest.h>

#include <fstream>

namespace kovra::account {
namespace {

constexpr const char* kBearer = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kDeviceId = "0a1b2c3d4e5f";

class SignInE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        cloud::CloudSettings settings;
        settings.bearer = kBearer;
        cloud_ = std::make_unique<cloud::CloudServer>(settings, (home_.path() + "/cloud.json").toStdString());
        ASSERT_TRUE(cloud_->listenPlain(QHostAddress::LocalHost, 0));
        const std::string origin = "127.0.0.1:" + std::to_string(cloud_->port());
        const auto defaults = platform::Defaults::standard();
        defaults.setBool("autostart2", false);
        defaults.setString("cloud.pairingBase", "http://" + origin);
        defaults.setString("cloud.pairingSocketOrigin", "ws://" + origin);
        defaults.setString("cloud.accountBase", "http://" + origin);
        defaults.setBool("cloud.allowPlainForTests", true);
        defaults.setString("cloud.bearer", kBearer);
        defaults.setString("device_id_v1", kDeviceId);
        defaults.setString("install_key_v1", "install-key-of-this-computer");
    }

    std::map<QString, QString> env() const
    {
        return { { "KOVRA_BROWSER", KOVRA_FAKE_BROWSER_PATH }, { "KOVRA_SIM_KEYCHAIN", "ok" } };
    }

    /// A second launch carrying `link`, forwarded to the running copy.
    void launchWith(const QString& link)
    {
        Desktop second({ link }, env());
        ASSERT_TRUE(test::pumpUntil(
            [&] { return second.process().state() == QProcess::NotRunning; }, std::chrono::seconds(20)));
        EXPECT_EQ(second.process().exitCode(), 0) << second.errors().toStdString();
    }

    test::TempHome home_;
    std::unique_ptr<cloud::CloudServer> cloud_;
};

TEST_F(SignInE2E, ForeignAndCancelledRedirectsChangeNothingThenASignInRegistersTheAccount)
{
    Desktop app({}, env());
    ASSERT_TRUE(app.waitForLine(QStringLiteral("account: session loaded (signed out)")))
        << app.errors().toStdString();

    // Any local program can deliver a redirect: one that matches no sign-in is only noted.
    launchWith(QStringLiteral("kovramymac://auth?code=stolen-code&state=foreign-state"));
    ASSERT_TRUE(
        app.waitForLine(QStringLiteral("a sign-in callback arrived that this app did not start; ignored")))
        << app.errors().toStdString();

    // The account service ends the first sign-in with an error: still signed out, no exchange.
    cloud_->accounts().controls.signInError = "access_denied";
    launchWith(QStringLiteral("kovradesktop://sign-in"));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("kovra-fake-browser: redirected to the app")))
        << app.errors().toStdString();
    EXPECT_EQ(cloud_->accounts().exchanges(), 0);

    // The next one goes through: the token is exchanged and the registration carries the account.
    cloud_->accounts().controls.signInError.reset();
    launchWith(QStringLiteral("kovradesktop://sign-in"));
    ASSERT_TRUE(app.waitForLine(QStringLiteral("account: signed in through the browser")))
        << app.errors().toStdString();
    EXPECT_EQ(cloud_->accounts().exchanges(), 1);
    EXPECT_FALSE(cloud_->accounts().lastDeviceLabel().empty());
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            const auto seen = cloud_->registration(kDeviceId);
            return seen && seen->accountEmail == "ada@example.com";
        },
        std::chrono::seconds(15)));
    // Account pairing is on by default: the LAN offer carries the secret of the key file the local
    // server reads, and no log line holds it.
    const auto seen = cloud_->registration(kDeviceId);
    ASSERT_TRUE(seen && seen->lanSecret);
    QFile keyFile(QString::fromStdString(LanAuth::mirrorFile().string()));
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
    const auto mirrored = nlohmann::json::parse(keyFile.readAll().toStdString(), nullptr, false);
    EXPECT_EQ(mirrored.value("secret", ""), *seen->lanSecret);
    // The roster line follows the new account.
    EXPECT_TRUE(app.waitForLine(QStringLiteral("roster-push: line open"))) << app.errors().toStdString();
    EXPECT_FALSE(app.errors().contains(QStringLiteral("stolen-code")));
    EXPECT_FALSE(app.errors().contains(QStringLiteral("code=")));
    EXPECT_FALSE(app.errors().contains(QString::fromStdString(*seen->lanSecret)));
    for (const auto& line : cloud_->accessLog())
        EXPECT_EQ(line.find('?'), std::string::npos) << line;
}

// Settings that turn up on another machine: the clone check gives this one a fresh id at launch,
// and the host registers with the service under that id, never the copied one.
TEST_F(SignInE2E, AClonedComputerRegistersUnderItsFreshId)
{
    std::ifstream machineId("/etc/machine-id");
    std::string hardware;
    if (!(machineId >> hardware) || hardware.empty())
        GTEST_SKIP() << "no /etc/machine-id here: the clone check cannot run";
    const auto defaults = platform::Defaults::standard();
    defaults.setString("device_id_hw_v1", "another-machine-0000");
    Desktop app({}, env());
    ASSERT_TRUE(app.waitForLine(QStringLiteral("clone detected"))) << app.errors().toStdString();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("account: session loaded"))) << app.errors().toStdString();
    const auto fresh = defaults.string("device_id_v1");
    ASSERT_TRUE(fresh && *fresh != kDeviceId);
    Desktop second({ QStringLiteral("kovradesktop://sign-in") }, env());
    ASSERT_TRUE(
        app.waitForLine(QString::fromStdString("registerDevice: POST /register " + *fresh + " -> 200")))
        << app.errors().toStdString();
    EXPECT_TRUE(cloud_->registration(*fresh));
    EXPECT_FALSE(cloud_->registration(kDeviceId));
    EXPECT_FALSE(app.errors().contains(QString::fromLatin1(kDeviceId)));
}

// Where the sign-in is kept: a signed build (injected) with no keyring running puts the identity in
// the owner-only file store and is still signed in after a relaunch; an unsigned build keeps it in
// its memory only, so nothing is written and the relaunch is signed out.
TEST_F(SignInE2E, TheSignInIsKeptWhereTheBuildKeepsSecrets)
{
    struct Row {
        const char* name;
        bool signedBuild;
        const char* afterRelaunch;
    };
    const Row rows[] = {
        { "signed build", true, "account: session loaded (signed in)" },
        { "unsigned build", false, "account: session loaded (signed out)" },
    };
    for (const auto& row : rows) {
        auto environment = env();
        environment[QStringLiteral("KOVRA_SIM_KEYCHAIN")] = QStringLiteral("absent");
        if (row.signedBuild)
            environment[QStringLiteral("KOVRA_TEST_SIGNED_BUILD")] = QStringLiteral("1");
        const auto files = platform::makeFileKeychain(platform::defaultFileKeychainFolder());
        files->remove("com.kovradesktop.account", "identity");
        {
            Desktop app({}, environment);
            ASSERT_TRUE(app.waitForLine(QStringLiteral("account: session loaded (signed out)")))
                << row.name << app.errors().toStdString();
            Desktop second({ QStringLiteral("kovradesktop://sign-in") }, environment);
            ASSERT_TRUE(app.waitForLine(QStringLiteral("account: signed in through the browser")))
                << row.name << app.errors().toStdString();
            const auto item = files->fetch("com.kovradesktop.account", "identity");
            EXPECT_EQ(item.value.has_value(), row.signedBuild) << row.name;
            if (item.value) {
                EXPECT_NE(item.value->find("ada@example.com"), std::string::npos) << row.name;
            }
            test::pumpUntil(
                [&] { return second.process().state() == QProcess::NotRunning; }, std::chrono::seconds(20));
        }
        Desktop relaunched({}, environment);
        EXPECT_TRUE(relaunched.waitForLine(QString::fromLatin1(row.afterRelaunch)))
            << row.name << relaunched.errors().toStdString();
    }
}

} // namespace
} // namespace kovra::account
