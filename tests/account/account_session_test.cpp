#include "app/account/account_seams.h"
#include "app/account/account_session.h"
#include "app/account/keychain_store.h"
#include "log_lines.h"
#include "platform/sim/sim_keychain.h"
#include "session_fixture.h"
#include "support/async_wait.h"

#include <QByteArray>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <thread>

namespace kovra::account {
namespace {

using namespace std::chrono_literals;
using Kind = AccountDisplayState::Kind;

TEST(AccountDisplayState, CleanAndStateTable)
{
    using O = std::optional<std::string>;
    EXPECT_EQ(AccountDisplayState::clean(O()), O());
    EXPECT_EQ(AccountDisplayState::clean(O("")), O());
    EXPECT_EQ(AccountDisplayState::clean(O("   \n")), O());
    EXPECT_EQ(AccountDisplayState::clean(O("  a@x.org\t")), O("a@x.org"));

    struct Row {
        const char* name;
        std::optional<AccountIdentity> stored;
        bool signedIn;
        AccountDisplayState state;
        bool storedTokenReadable;
    };
    const Row rows[] = {
        { "nothing stored", std::nullopt, false, { Kind::signedOut, "" }, false },
        { "signed in, spaces trimmed", AccountIdentity { " a@x.org ", "A", "tok", kNow + 120 }, true,
            { Kind::signedIn, "a@x.org" }, true },
        { "lapses within a minute", AccountIdentity { "a@x.org", "A", "tok", kNow + 30 }, false,
            { Kind::signInAgain, "a@x.org" }, false },
        { "address of blanks only", AccountIdentity { "   ", "", "tok", kNow + 120 }, true,
            { Kind::signedOut, "" }, true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SessionFixture f;
        if (row.stored)
            f.store(*row.stored);
        AccountSession session(f.services());
        EXPECT_EQ(session.isSignedIn(), row.signedIn);
        EXPECT_EQ(session.token().has_value(), row.signedIn);
        EXPECT_EQ(session.displayState(), row.state);
        // The static reader uses the wall clock: only far-off expiries read as usable there.
        if (row.stored && row.storedTokenReadable) {
            auto far = *row.stored;
            far.exp = 4102444800; // 2100
            f.store(far);
            EXPECT_EQ(AccountSession::storedToken(), "tok");
        }
    }
}

TEST(AccountSession, RememberedAddressComesBackWithoutTheLineNextLaunch)
{
    SessionFixture f;
    f.standard.setString("ostrel.account.email", "a@x.org");
    {
        AccountSession session(f.services());
        EXPECT_EQ(session.rememberedEmail(), "a@x.org");
        EXPECT_EQ(session.displayState(), (AccountDisplayState { Kind::signInAgain, "a@x.org" }));
    }
    EXPECT_EQ(f.prefs.string("account_reauth_email"), "a@x.org");
    EXPECT_FALSE(f.standard.contains("ostrel.account.email"));
    EXPECT_EQ(f.linesWith("though it remembered a@x.org"), 1);
    AccountSession next(f.services());
    EXPECT_EQ(next.rememberedEmail(), "a@x.org");
    EXPECT_EQ(f.linesWith("though it remembered a@x.org"), 1);
}

// A keyring that does not answer at launch never signs the person out; the account is read again
// once the keyring recovers: one outage line, one re-read line, one reconcile.
TEST(AccountSession, SilentKeyringAtLaunchIsReadAgainOnRecovery)
{
    SessionFixture f;
    f.store(AccountIdentity { "a@x.org", "A", tokenFor("cid-AAAAAAAA"), kNow + 3600 });
    f.keyring->setStalled(true);
    AccountSession session(f.services());
    EXPECT_FALSE(session.isSignedIn());
    EXPECT_EQ(f.linesWith("account: the keychain did not answer; the account is read again when it does"), 1);
    EXPECT_TRUE(f.keyring->peek(AccountKeychain::kService, "identity")); // nothing deleted
    f.keyring->setStalled(false);
    ASSERT_TRUE(test::pumpUntil([&] { return session.isSignedIn(); }, 5s));
    EXPECT_EQ(f.linesWith("account: read once the keychain answered (signed in)"), 1);
    EXPECT_EQ(f.reconciles, 1);
    EXPECT_EQ(f.linesWith("account: the keychain did not answer"), 1);
    EXPECT_EQ(session.person(), (viewer::AccountPerson { "cid-AAAAAAAA", "a@x.org" }));
}

// A locked keyring is unavailable, not empty: the session stays as it was, signs nobody out, and
// signs in once the keyring is unlocked (the periodic re-read).
TEST(AccountSession, LockedKeyringNeverSignsOutAndAWriteLandsNowhere)
{
    SessionFixture f;
    f.store(AccountIdentity { "a@x.org", "A", "tok", kNow + 3600 });
    f.keyring->setLocked(true);
    AccountSession session(f.services());
    EXPECT_FALSE(session.isSignedIn());
    EXPECT_EQ(session.displayState().kind, Kind::signedOut);
    EXPECT_EQ(f.linesWith("the keychain did not answer"), 1);
    f.keyring->setLocked(false);
    ASSERT_TRUE(test::pumpUntil([&] { return session.isSignedIn(); }, 5s));

    // A sign-in while locked: kept for this process, nothing written anywhere.
    f.keyring->setLocked(true);
    EXPECT_TRUE(session.applySignedIn({ { "email", "b@x.org" }, { "exp", kNow + 7200 } }, "tok-2"));
    EXPECT_EQ(session.token(), "tok-2");
    EXPECT_EQ(f.keyring->peek(AccountKeychain::kService, "identity"),
        (AccountIdentity { "a@x.org", "A", "tok", kNow + 3600 }.toJson()));
    EXPECT_EQ(platform::makeFileKeychain(f.folder / "Keychain")
                  ->fetch(AccountKeychain::kService, "identity")
                  .status,
        platform::KeychainStatus::itemNotFound);
}

TEST(AccountSession, SignInAndSignOut)
{
    SessionFixture f;
    AccountSession session(f.services());
    // No usable expiry: nothing changes.
    EXPECT_FALSE(session.applySignedIn({ { "email", "a@x.org" }, { "exp", kNow + 30 } }, "tok"));
    EXPECT_EQ(f.linesWith("carried no usable expiry"), 1);
    EXPECT_FALSE(session.identity());

    // Without an address: signed in, yet shown signed out.
    EXPECT_TRUE(session.applySignedIn({ { "exp", kNow + 3600 } }, "tok"));
    EXPECT_TRUE(session.isSignedIn());
    EXPECT_EQ(session.displayState().kind, Kind::signedOut);
    EXPECT_EQ(f.registrations, 1);

    EXPECT_TRUE(
        session.applySignedIn({ { "email", "A@X.org" }, { "exp", kNow + 3600 } }, tokenFor("cid-AAAAAAAA")));
    EXPECT_EQ(f.standard.string("ostrel.account.email"), "A@X.org");
    EXPECT_EQ(
        AccountIdentity::fromJson(*f.keyring->peek(AccountKeychain::kService, "identity"))->email, "A@X.org");
    EXPECT_EQ(session.person(), (viewer::AccountPerson { "cid-AAAAAAAA", "a@x.org" }));

    session.signOut();
    EXPECT_FALSE(session.identity());
    EXPECT_TRUE(f.prefs.boolValue("ostrel.account.keyringHandoffDeclined"));
    EXPECT_FALSE(f.standard.contains("ostrel.account.email"));
    EXPECT_FALSE(f.keyring->peek(AccountKeychain::kService, "identity"));
}

// After a sign-in: the preference pull, then the registration, only while that sign-in stands; the
// feedback contact address follows every identity change.
TEST(AccountSession, PreferencePullThenRegistrationOnlyWhileTheSignInStands)
{
    struct Row {
        const char* name;
        int meanwhile; // 0 nothing, 1 sign-out, 2 another sign-in
        std::vector<std::string> want;
    };
    const Row rows[] = {
        { "undisturbed", 0, { "pull", "register" } },
        { "signed out during the pull", 1, { "pull" } },
        { "signed in again during the pull", 2, { "pull", "pull", "register" } },
    };
    for (const auto& row : rows) {
        SessionFixture f;
        std::vector<std::string> steps;
        std::vector<std::string> contact;
        auto services = f.services();
        services.pullPrefs = [&]() -> QCoro::Task<void> {
            steps.push_back("pull");
            co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        };
        services.registerDevice = [&] { steps.push_back("register"); };
        services.setContactEmail = [&](const std::string& address) { contact.push_back(address); };
        AccountSession session(std::move(services));
        ASSERT_TRUE(session.applySignedIn({ { "email", "a@x.org" }, { "exp", kNow + 3600 } }, "tok"));
        EXPECT_EQ(steps, std::vector<std::string> { "pull" }) << row.name; // registration waits for it
        if (row.meanwhile == 1)
            session.signOut();
        if (row.meanwhile == 2) {
            ASSERT_TRUE(session.applySignedIn({ { "email", "b@x.org" }, { "exp", kNow + 3600 } }, "tok2"));
        }
        test::pumpUntil([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(steps, row.want) << row.name;
        const std::vector<std::string> addresses[]
            = { { "a@x.org" }, { "a@x.org", "" }, { "a@x.org", "b@x.org" } };
        EXPECT_EQ(contact, addresses[row.meanwhile]) << row.name;
    }
}

TEST(Feedback, FirstStoredAddressThatLooksLikeOne)
{
    struct Row {
        std::vector<std::pair<const char*, const char*>> stored;
        const char* want;
    };
    const Row rows[] = {
        { {}, "" },
        { { { "ostrel.account.email", " a@x.org\n" } }, "a@x.org" },
        { { { "ostrel.account.email", "@x.org" }, { "account.email", "c@x.org" } }, "c@x.org" },
        { { { "ostrelAccountEmail", "a b@x.org" }, { "signedInEmail", "d@x.org" } }, "d@x.org" },
        { { { "ostrel.account.email", "no-at.org" }, { "account.email", "e@nodot" } }, "" },
    };
    for (const auto& row : rows) {
        QTemporaryDir dir;
        platform::Defaults store(std::filesystem::path(dir.path().toStdString()) / "s.ini");
        for (const auto& [key, value] : row.stored)
            store.setString(key, value);
        EXPECT_EQ(Feedback::firstStoredAddress(store), row.want);
    }
}

// A build without a valid signature keeps the sign-in in memory only and never writes the address.
TEST(AccountSession, UnsignedBuildKeepsTheSignInInMemory)
{
    SessionFixture f(true);
    AccountSession session(f.services(true));
    EXPECT_TRUE(session.applySignedIn({ { "email", "a@x.org" }, { "exp", 4102444800.0 } }, "tok"));
    EXPECT_EQ(AccountSession::storedToken(), "tok"); // the in-memory store
    EXPECT_FALSE(f.keyring->peek(AccountKeychain::kService, "identity"));
    EXPECT_EQ(f.keyring->calls(), 0);
    EXPECT_FALSE(f.standard.contains("ostrel.account.email"));
    AccountKeychain::resetForTests(); // a relaunch
    EXPECT_EQ(AccountSession::storedToken(), std::nullopt);
}

} // namespace
} // namespace kovra::account
