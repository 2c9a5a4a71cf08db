// The keychain against a real Secret Service: gnome-keyring in a private D-Bus session that the
// test starts (dbus-run-session re-runs this program for the same case, which then talks to its own
// keyring). Skipped, with the reason, where the tools are missing or the keyring cannot start.
#include "app/account/account_session.h"
#include "app/account/keychain_store.h"
#include "platform/keychain.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kovra::account {
namespace {

using namespace platform::KeychainStatus;
using namespace std::chrono_literals;

constexpr const char* kInner = "KOVRA_SECRET_SERVICE_INNER";
constexpr const char* kSkipMark = "secret-service-skip: ";

// The real keyring, counting the deletions asked of it.
struct CountingKeychain : platform::Keychain {
    explicit CountingKeychain(std::shared_ptr<platform::Keychain> real)
        : real(std::move(real))
    {
    }
    std::string backendName() const override { return real->backendName(); }
    platform::KeychainRead fetch(const std::string& service, const std::string& account) override
    {
        return real->fetch(service, account);
    }
    int put(const std::string& service, const std::string& account, const std::string& value,
        const std::string& label) override
    {
        return real->put(service, account, value, label);
    }
    int add(const std::string& service, const std::string& account, const std::string& value) override
    {
        return real->add(service, account, value);
    }
    int remove(const std::string& service, const std::string& account) override
    {
        ++removes;
        return real->remove(service, account);
    }
    std::optional<bool> unlocked() override { return real->unlocked(); }
    std::shared_ptr<platform::Keychain> real;
    std::atomic<int> removes { 0 };
};

// The case itself, inside the private session: a keyring daemon of its own, unlocked, then locked.
void againstGnomeKeyring()
{
    QProcess daemon;
    daemon.start(QStringLiteral("gnome-keyring-daemon"),
        { QStringLiteral("--foreground"), QStringLiteral("--unlock"),
            QStringLiteral("--components=secrets") });
    if (!daemon.waitForStarted(5000)) {
        std::printf("%sgnome-keyring-daemon did not start\n", kSkipMark);
        return;
    }
    daemon.write("test-password");
    daemon.closeWriteChannel();
    daemon.waitForReadyRead(5000); // its environment lines: the secrets component is up
    auto keyring = platform::makeSecretServiceKeychain();
    QElapsedTimer clock;
    clock.start();
    while (keyring->unlocked() != true && clock.elapsed() < 10000)
        std::this_thread::sleep_for(100ms);
    if (keyring->unlocked() != true) {
        std::printf("%sgnome-keyring started but offers no unlocked default collection here\n", kSkipMark);
        daemon.kill();
        daemon.waitForFinished(5000);
        return;
    }

    // Unlocked: items round-trip; the store writes there and nothing to the file store.
    EXPECT_EQ(keyring->fetch("svc", "acct").status, itemNotFound);
    EXPECT_EQ(keyring->add("svc", "acct", std::string("v\0w", 3)), success);
    EXPECT_EQ(keyring->add("svc", "acct", "again"), duplicateItem);
    EXPECT_EQ(keyring->fetch("svc", "acct").value, std::string("v\0w", 3));
    EXPECT_EQ(keyring->put("svc", "acct", "replaced", "Kovra Desktop"), success);
    EXPECT_EQ(keyring->fetch("svc", "acct").value, "replaced");

    const auto folder = std::filesystem::path(qEnvironmentVariable("HOME").toStdString()) / "file-store";
    auto file = platform::makeFileKeychain(folder);
    KeychainBound keyringLane("kovra.keychain.ss-dp", 5);
    KeychainBound fileLane("kovra.keychain.ss-file", 5);
    std::vector<std::string> lines;
    std::mutex lock;
    auto log = [&](const std::string& line) {
        std::lock_guard guard(lock);
        lines.push_back(line);
    };
    keyringLane.setLog(log);
    fileLane.setLog(log);
    auto store = std::make_shared<KeychainStore>(KeychainStore::Setup { keyring, file, &keyringLane,
        &fileLane, platform::Defaults(folder.parent_path() / "markers.ini"), "b1", log });
    EXPECT_TRUE(store->write("com.kovradesktop.account", "identity", "{\"token\":\"t\"}", "Kovra Desktop"));
    EXPECT_EQ(store->readResult("com.kovradesktop.account", "identity").value, "{\"token\":\"t\"}");
    EXPECT_EQ(file->fetch("com.kovradesktop.account", "identity").status, itemNotFound);

    // The person signed in on this computer, as the session stores it.
    const AccountIdentity person { "ada@example.com", "Ada", "acct-token",
        double(QDateTime::currentSecsSinceEpoch() + 30 * 86400) };
    ASSERT_TRUE(store->write(AccountKeychain::kService, "identity", person.toJson(), "Kovra Desktop"));

    // Locked: unavailable (not missing), no prompt, and a write lands nowhere.
    QDBusMessage lockCall = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
        QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("org.freedesktop.Secret.Service"),
        QStringLiteral("Lock"));
    lockCall << QVariant::fromValue(QList<QDBusObjectPath> {
        QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/aliases/default")) });
    QDBusConnection::sessionBus().call(lockCall, QDBus::Block, 10000);
    ASSERT_EQ(keyring->unlocked(), false);
    EXPECT_EQ(keyring->fetch("svc", "acct").status, interactionNotAllowed);
    const auto read = store->readResult("com.kovradesktop.account", "identity");
    EXPECT_EQ(read.status, interactionNotAllowed);
    EXPECT_FALSE(read.value);
    EXPECT_FALSE(store->write("com.kovradesktop.account", "identity", "{\"token\":\"u\"}", "Kovra Desktop"));
    EXPECT_EQ(file->fetch("com.kovradesktop.account", "identity").status, itemNotFound);
    EXPECT_EQ(keyring->put("svc", "acct", "while locked", {}), interactionNotAllowed);
    EXPECT_EQ(keyring->remove("svc", "acct"), interactionNotAllowed);

    // The account session of a signed build over the locked keyring: it waits for the keyring
    // instead of signing the person out (it asks for no deletion), and a sign-in meanwhile is kept
    // in memory only.
    auto watched = std::make_shared<CountingKeychain>(keyring);
    KeychainStore::replaceShared(std::make_shared<KeychainStore>(KeychainStore::Setup { watched, file,
        &keyringLane, &fileLane, platform::Defaults(folder.parent_path() / "markers.ini"), "b1", log }));
    setSignatureCannotHoldGrantsForTests(false);
    AccountKeychain::resetForTests();
    {
        const auto settings = folder.parent_path();
        AccountSession::Services services { platform::Defaults(settings / "standard.ini"),
            platform::Defaults(settings / "prefs.ini") };
        services.log = log;
        AccountSession session(std::move(services));
        EXPECT_FALSE(session.isSignedIn());
        EXPECT_NE(session.displayState().kind, AccountDisplayState::Kind::signedIn);
        EXPECT_TRUE(session.applySignedIn(
            nlohmann::json { { "email", "bo@example.com" }, { "exp", person.exp } }, "other-token"));
        EXPECT_EQ(session.token(), "other-token");
    }
    EXPECT_EQ(watched->removes, 0);
    EXPECT_EQ(file->fetch(AccountKeychain::kService, "identity").status, itemNotFound);
    KeychainStore::replaceShared(nullptr);
    setSignatureCannotHoldGrantsForTests(std::nullopt);
    {
        std::lock_guard guard(lock);
        bool waited = false;
        for (const auto& line : lines)
            waited
                |= line.find("the keychain did not answer; the account is read again") != std::string::npos;
        EXPECT_TRUE(waited);
    }

    daemon.kill();
    daemon.waitForFinished(5000);
}

TEST(SecretService, LockedKeyringIsUnavailableAndNeverWrittenInTheClear)
{
    if (qEnvironmentVariableIsSet(kInner))
        return againstGnomeKeyring();
    for (const char* tool : { "dbus-run-session", "gnome-keyring-daemon" })
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed (packages gnome-keyring, dbus-daemon)";
    test::TempHome home;
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kInner), QStringLiteral("1"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    run.setProcessEnvironment(env);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(QStringLiteral("dbus-run-session"),
        { QStringLiteral("--"), QCoreApplication::applicationFilePath(),
            QStringLiteral(
                "--gtest_filter=SecretService.LockedKeyringIsUnavailableAndNeverWrittenInTheClear") });
    ASSERT_TRUE(run.waitForFinished(60000));
    const QString output = QString::fromUtf8(run.readAll());
    if (const auto at = output.indexOf(QString::fromLatin1(kSkipMark)); at >= 0)
        GTEST_SKIP() << output.mid(at, output.indexOf('\n', at) - at).toStdString();
    EXPECT_EQ(run.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
}

} // namespace
} // namespace kovra::account
