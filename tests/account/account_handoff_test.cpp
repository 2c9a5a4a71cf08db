// The keyring hand-off against the cloud stand-in's verdicts: only the person last signed in here
// is signed in; every other outcome leaves the session as it was. And the maker-wide keyring item's
// own rules over the keychain store.
#include "app/account/kovra_keyring.h"
#include "cloud_server.h"
#include "platform/keychain.h"
#include "session_fixture.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace kovra::account {
namespace {

struct HandoffFixture : SessionFixture {
    HandoffFixture()
    {
        cloud::CloudSettings settings;
        settings.bearer = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
        cloud = std::make_unique<cloud::CloudServer>(settings, (home.path() + "/cloud.json").toStdString());
        EXPECT_TRUE(cloud->listenPlain(QHostAddress::LocalHost, 0));
        platform::Defaults::standard().setBool("cloud.allowPlainForTests", true);
        keyringToken = cloud->accounts().keyringToken();
    }
    std::unique_ptr<AccountSession> session()
    {
        auto s = services();
        s.now = [] { return double(QDateTime::currentSecsSinceEpoch()); };
        const QUrl base(QStringLiteral("http://127.0.0.1:%1").arg(cloud->port()));
        s.accountBase = [base] { return std::optional<QUrl>(base); };
        s.call = AccountSession::Services::standard().call;
        s.readKeyring = [this] {
            ++reads;
            return std::optional<std::string>(keyringToken);
        };
        s.deleteKeyringIfStill = [this](const std::string& token) {
            std::lock_guard guard(deletedLock);
            deleted = token;
        };
        s.publishKeyring = [](const std::string&) {};
        return std::make_unique<AccountSession>(std::move(s));
    }
    /// One attempt, waited for to its end (and for a retirement it sent).
    void attempt(AccountSession& session, int retiredBefore, bool expectRetire)
    {
        session.signInFromKeyringIfPossible();
        ASSERT_TRUE(test::pumpUntil([&] { return reads > 0 && !session.keyringAttemptInFlight(); }));
        if (expectRetire) {
            EXPECT_TRUE(test::pumpUntil([&] { return cloud->accounts().retired() == retiredBefore + 1; }));
        }
        test::pumpUntil([] { return false; }, std::chrono::milliseconds(100));
    }

    test::TempHome home;
    std::unique_ptr<cloud::CloudServer> cloud;
    std::string keyringToken;
    std::atomic<int> reads { 0 };
    /// The token the session asked to remove (on a thread of its own), or empty.
    std::string deletedToken()
    {
        std::lock_guard guard(deletedLock);
        return deleted;
    }

    std::mutex deletedLock;
    std::string deleted; // under deletedLock
};

TEST(KeyringHandoff, OnlyThePersonLastSignedInHereIsSignedIn)
{
    struct Row {
        const char* name;
        std::optional<std::string> cid; // the person remembered after a refused sign-in
        std::optional<std::string> email;
        std::string verdict; // the stand-in's hand-off control
        bool signedIn;
        bool retired;
        bool mismatch;
        const char* line;
    };
    const Row rows[] = {
        { "the same person id", "c1d2e3f4a5b6c7d8", "ada@example.com", "", true, false, false,
            "account: signed in from the Ostrel keyring, no sheet (signed in with ada@example.com)" },
        { "nobody remembered", std::nullopt, std::nullopt, "", true, false, false,
            "account: signed in from the Ostrel keyring" },
        { "another person id", "zz-other-person", "ada@example.com", "", false, true, true,
            "names a different person than the one who was signed in on this computer; showing signed out" },
        { "the service says different", "zz-other-person", std::nullopt, "different", false, false, true,
            "(the account service said so before signing anyone in)" },
        { "a remembered address on the account", std::nullopt, "Ada@Work.example", "", true, false, false,
            "account: signed in from the Ostrel keyring" },
        { "a remembered address not on the account", std::nullopt, "eve@example.com", "", false, true, true,
            "names a different person" },
        { "revoked", "c1d2e3f4a5b6c7d8", std::nullopt, "revoked", false, false, false,
            "account: the Ostrel keyring was refused (revoked); it is removed and Kovra asks for a sign-in" },
        { "a broken service", "c1d2e3f4a5b6c7d8", std::nullopt, "broken", false, false, false,
            "account: keyring hand-off did not succeed (500); nothing changed" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HandoffFixture f;
        f.cloud->accounts().controls.handoff = row.verdict;
        if (row.cid)
            f.prefs.setString("account_reauth_cid", *row.cid);
        if (row.email)
            f.prefs.setString("account_reauth_email", *row.email);
        auto session = f.session();
        f.attempt(*session, 0, row.retired);
        EXPECT_EQ(session->isSignedIn(), row.signedIn);
        EXPECT_EQ(f.cloud->accounts().retired(), row.retired ? 1 : 0);
        EXPECT_EQ(f.prefs.contains("kovra.account.keyringMismatch"), row.mismatch);
        EXPECT_EQ(f.linesWith(row.line), 1);
        if (row.verdict == "revoked")
            EXPECT_TRUE(test::pumpUntil([&] { return f.deletedToken() == f.keyringToken; }));
        else
            EXPECT_EQ(f.deletedToken(), std::string());
        EXPECT_EQ(f.linesWith(f.keyringToken), 0);
        if (row.mismatch) {
            // The same keyring for the same remembered person is not tried again.
            const int asked = f.cloud->accounts().handoffs();
            session->signInFromKeyringIfPossible();
            ASSERT_TRUE(test::pumpUntil([&] { return f.reads == 2 && !session->keyringAttemptInFlight(); }));
            EXPECT_EQ(f.cloud->accounts().handoffs(), asked);
        }
    }
}

TEST(KeyringHandoff, NothingIsReadWhenItMustNotRun)
{
    HandoffFixture f;
    f.prefs.setBool("ostrel.account.keyringHandoffDeclined", true); // the person signed out here
    auto session = f.session();
    session->signInFromKeyringIfPossible();
    test::drainEvents();
    EXPECT_FALSE(session->keyringAttemptInFlight());
    EXPECT_EQ(f.reads, 0);

    // Signed in already: nothing to take over.
    f.prefs.remove("ostrel.account.keyringHandoffDeclined");
    f.store(AccountIdentity {
        "ada@example.com", "Ada", "t", double(QDateTime::currentSecsSinceEpoch() + 86400) });
    auto signedIn = f.session();
    ASSERT_TRUE(signedIn->isSignedIn());
    signedIn->signInFromKeyringIfPossible();
    EXPECT_EQ(f.reads, 0);
}

TEST(KovraKeyring, PrefixPendingWriteAndFingerprint)
{
    SessionFixture f; // a simulated keyring behind the shared store, a signed build
    EXPECT_TRUE(KovraKeyring::save("no-prefix-token")); // nothing to write
    EXPECT_FALSE(KovraKeyring::load());
    f.keyring->put(KovraKeyring::kService, KovraKeyring::kAccount, "foreign-value", {});
    EXPECT_FALSE(KovraKeyring::load()); // a stored value without the prefix reads as none

    EXPECT_TRUE(KovraKeyring::save("ost_first"));
    EXPECT_EQ(KovraKeyring::load(), "ost_first");
    KovraKeyring::deleteIfStill("ost_other");
    EXPECT_EQ(KovraKeyring::load(), "ost_first");
    KovraKeyring::deleteIfStill("ost_first");
    EXPECT_FALSE(KovraKeyring::load());

    // One pending write: the newest wins and is taken once.
    KovraKeyring::takeWanted();
    KovraKeyring::putWanted("ost_older");
    KovraKeyring::putWanted("ost_newer");
    EXPECT_EQ(KovraKeyring::takeWanted(), "ost_newer");
    EXPECT_FALSE(KovraKeyring::takeWanted());

    const std::string print = KovraKeyring::fingerprint("abc");
    EXPECT_EQ(print, "ba7816bf8f01cfea"); // SHA-256("abc"), first 8 bytes
}

// A published token reaches the keyring while the data-protection lane is stuck behind a read that
// never answered: the keyring's writes run on a lane of their own.
TEST(KovraKeyring, APublishedTokenIsWrittenWhileTheReadLaneIsStuck)
{
    SessionFixture f;
    KovraKeyring::takeWanted();
    auto& reads = KeychainBound::dataProtection();
    std::mutex lock;
    std::condition_variable signal;
    bool release = false;
    EXPECT_FALSE(reads
                     .run<int>("the wedged read", 0.05,
                         [&] {
                             std::unique_lock guard(lock);
                             signal.wait(guard, [&] { return release; });
                             return 0;
                         })
                     .answered());
    EXPECT_TRUE(reads.stuck());
    KovraKeyring::publish("ost_published");
    EXPECT_TRUE(test::pumpUntil([&] {
        return f.keyring->peek(KovraKeyring::kService, KovraKeyring::kAccount)
            == std::optional<std::string>("ost_published");
    }));
    {
        std::lock_guard guard(lock);
        release = true;
    }
    signal.notify_all();
    EXPECT_TRUE(test::pumpUntil([&] { return !reads.stuck(); }));
}

// A write the keyring refuses is tried again about 30 s later: the token lands once the keyring
// takes it.
TEST(KovraKeyring, ARefusedWriteIsTriedAgainAboutThirtySecondsLater)
{
    SessionFixture f;
    KovraKeyring::takeWanted();
    f.keyring->setLocked(true);
    QElapsedTimer clock;
    clock.start();
    KovraKeyring::publish("ost_retried");
    ASSERT_TRUE(test::pumpUntil([&] { return f.linesWith("keychain: keyring was not written") == 1; }));
    f.keyring->setLocked(false);
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            return f.keyring->peek(KovraKeyring::kService, KovraKeyring::kAccount)
                == std::optional<std::string>("ost_retried");
        },
        std::chrono::seconds(60)));
    EXPECT_GE(clock.elapsed(), 29000) << "written by the retry, not by the first try";
    EXPECT_EQ(f.linesWith("keychain: keyring was not written"), 1);
}

// The maker-wide keyring lives in the desktop keyring only: where none runs, other apps could never
// find it in this app's file store, so nothing is written there and nothing is read from there.
TEST(KovraKeyring, WithoutAKeyringNothingIsKeptInItsPlace)
{
    struct Row {
        const char* name;
        bool absent, locked, stalled;
        int selftest;
        bool written;
    };
    const Row rows[] = {
        { "keyring running", false, false, false, 0, true },
        { "no keyring on this desktop", true, false, false, 3, false },
        { "keyring locked", false, true, false, 3, false },
        { "keyring not answering", false, false, true, 3, false },
    };
    for (const auto& row : rows) {
        SessionFixture f;
        f.keyring->setAbsent(row.absent);
        f.keyring->setLocked(row.locked);
        if (!row.stalled) // a write to a keyring that does not answer waits out its budget
            KovraKeyring::save("ost_token");
        f.keyring->setLocked(false);
        const auto files = platform::makeFileKeychain(f.folder / "Keychain");
        EXPECT_FALSE(files->fetch(KovraKeyring::kService, KovraKeyring::kAccount).value) << row.name;
        EXPECT_EQ(f.keyring->peek(KovraKeyring::kService, KovraKeyring::kAccount).has_value(), row.written)
            << row.name;
        f.keyring->setLocked(row.locked);
        f.keyring->setStalled(row.stalled);
        // A copy left in the file store by an older build is not taken for the maker-wide keyring.
        files->put(KovraKeyring::kService, KovraKeyring::kAccount, "ost_stale", {});
        if (!row.written) {
            EXPECT_FALSE(KovraKeyring::load()) << row.name;
        }
        EXPECT_EQ(KovraKeyring::selftestCLI(), row.selftest) << row.name;
        f.keyring->setStalled(false);
    }
}

} // namespace
} // namespace kovra::account
