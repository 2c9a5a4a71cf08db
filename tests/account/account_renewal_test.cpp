// Keeping the sign-in fresh: the expiry rules as a table, renewal against the cloud stand-in's
// account service (due, not due, refused, unreachable, overtaken by a sign-out), and a lapse on a
// manual clock.
#include "cloud_server.h"
#include "session_fixture.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QDateTime>
#include <gtest/gtest.h>

namespace kovra::account {
namespace {

std::string withExp(double exp)
{
    const auto claims
        = QByteArray::fromStdString(nlohmann::json { { "cid", "c1d2e3f4a5b6" }, { "exp", exp } }.dump())
              .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return "eyJhbGciOiJIUzI1NiJ9." + claims.toStdString() + ".c2ln";
}

TEST(AccountRenewal, LiveExpiryTable)
{
    const double now = 1000000;
    struct Row {
        const char* name;
        nlohmann::json answer;
        std::string token;
        std::optional<double> expected;
    };
    const Row rows[] = {
        { "answer later than the claim: the claim", { { "exp", now + 9000 } }, withExp(now + 5000),
            now + 5000 },
        { "answer earlier than the claim: the answer", { { "exp", now + 4000.5 } }, withExp(now + 5000),
            now + 4000.5 },
        { "no answer exp: the claim", nlohmann::json::object(), withExp(now + 5000), now + 5000 },
        { "an integer exp counts", { { "exp", int64_t(now + 700) } }, "opaque", now + 700 },
        { "neither: none", nlohmann::json::object(), "opaque", std::nullopt },
        { "a text exp is no exp", { { "exp", "2000000" } }, "opaque", std::nullopt },
        { "60 s or less ahead: none", { { "exp", now + 60 } }, withExp(now + 5000), std::nullopt },
        { "61 s ahead: usable", { { "exp", now + 61 } }, "opaque", now + 61 },
    };
    for (const auto& row : rows)
        EXPECT_EQ(AccountSession::liveExpiry(row.answer, row.token, now), row.expected) << row.name;
}

// The stand-in's account service on loopback, and a session whose clock the test moves.
struct RenewalFixture : SessionFixture {
    RenewalFixture()
    {
        cloud::CloudSettings settings;
        settings.bearer = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
        cloud = std::make_unique<cloud::CloudServer>(settings, (home.path() + "/cloud.json").toStdString());
        EXPECT_TRUE(cloud->listenPlain(QHostAddress::LocalHost, 0));
        platform::Defaults::standard().setBool("cloud.allowPlainForTests", true);
        base = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(cloud->port()));
    }
    std::unique_ptr<AccountSession> session(std::optional<QUrl> accountBase)
    {
        auto s = services();
        s.now = [this] { return clock; };
        s.accountBase = [accountBase] { return accountBase; };
        s.call = AccountSession::Services::standard().call;
        s.readKeyring = [this] {
            ++handoffs;
            return std::optional<std::string>();
        };
        return std::make_unique<AccountSession>(std::move(s));
    }
    /// A sign-in the stand-in knows, expiring `left` seconds from the session's clock.
    AccountIdentity signedIn(double left)
    {
        const double exp = clock + left;
        return { "ada@example.com", "Ada", cloud->accounts().mint(cloud->accounts().person, int64_t(exp)),
            exp };
    }
    int renewCalls() const
    {
        int n = 0;
        for (const auto& line : cloud->accessLog())
            n += line.starts_with("POST /native/renew");
        return n;
    }

    test::TempHome home;
    std::unique_ptr<cloud::CloudServer> cloud;
    QUrl base;
    double clock = double(QDateTime::currentSecsSinceEpoch());
    std::atomic<int> handoffs { 0 };
};

TEST(AccountRenewal, RenewsOnlyInTheLastSevenDays)
{
    RenewalFixture f;
    f.cloud->accounts().controls.tokenLifetime = 20 * 86400;
    const auto stored = f.signedIn(604800);
    f.store(stored);
    auto session = f.session(f.base);
    ASSERT_TRUE(session->isSignedIn());

    // Exactly seven days left: not yet.
    test::await(session->renewIfNeeded());
    EXPECT_EQ(f.renewCalls(), 0);
    EXPECT_EQ(session->token(), stored.token);

    // One second later: renewed, stored, and the expiry look re-armed for the new expiry.
    f.clock += 1;
    auto first = session->renewIfNeeded();
    auto second = session->renewIfNeeded(); // a second ask while the first is out does nothing
    EXPECT_TRUE(session->renewInFlight());
    test::await(std::move(second));
    test::await(std::move(first));
    EXPECT_EQ(f.renewCalls(), 1);
    ASSERT_TRUE(session->token());
    EXPECT_NE(*session->token(), stored.token);
    EXPECT_EQ(session->email(), "ada@example.com");
    EXPECT_GT(session->identity()->exp, f.clock + 19 * 86400);
    EXPECT_EQ(f.linesWith("account: token renewed silently, no sign-in needed"), 1);
    const auto kept = AccountIdentity::fromJson(AccountKeychain::get("identity").value_or(""));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->token, *session->token());
    ASSERT_TRUE(session->expiryLookIn()); // armed again, a day at most
    EXPECT_EQ(*session->expiryLookIn(), std::chrono::hours(24));
}

TEST(AccountRenewal, RefusedTokenClearsTheSessionAndTriesTheKeyring)
{
    RenewalFixture f;
    f.cloud->accounts().controls.refuseRenew = true;
    f.store(f.signedIn(3 * 86400));
    auto session = f.session(f.base);
    test::await(session->renewIfNeeded());
    EXPECT_FALSE(session->identity());
    EXPECT_EQ(session->rememberedEmail(), "ada@example.com");
    EXPECT_EQ(f.prefs.string("account_reauth_email"), "ada@example.com");
    EXPECT_EQ(f.prefs.string("account_reauth_cid"), "c1d2e3f4a5b6c7d8");
    EXPECT_FALSE(AccountKeychain::get("identity"));
    EXPECT_TRUE(test::pumpUntil([&] { return f.handoffs == 1 && !session->keyringAttemptInFlight(); }));
    EXPECT_EQ(f.linesWith("account: renewal refused by the hub (401)"), 1);
}

TEST(AccountRenewal, FailuresKeepTheCurrentToken)
{
    // No service on the address: the token stays and the next pass tries again.
    {
        RenewalFixture f;
        const auto stored = f.signedIn(3 * 86400);
        f.store(stored);
        auto session = f.session(QUrl(QStringLiteral("http://127.0.0.1:1")));
        test::await(session->renewIfNeeded());
        EXPECT_EQ(session->token(), stored.token);
        EXPECT_FALSE(session->renewInFlight());
        EXPECT_EQ(f.linesWith("account: renewal could not reach the hub — keeping the current token"), 1);
    }
    // The person signs out while the request runs: the late answer changes nothing, says nothing.
    {
        RenewalFixture f;
        f.store(f.signedIn(3 * 86400));
        auto session = f.session(f.base);
        auto renewing = session->renewIfNeeded();
        session->signOut();
        test::await(std::move(renewing));
        EXPECT_FALSE(session->identity());
        EXPECT_EQ(f.linesWith("account: token renewed"), 0);
        EXPECT_EQ(f.linesWith("account: renewal"), 0);
    }
}

TEST(AccountRenewal, LapseIsShownOnceAndTheExpiryLookIsArmed)
{
    RenewalFixture f;
    f.store(f.signedIn(7200));
    auto session = f.session(std::nullopt); // no renewal traffic: only the clock matters here
    int changes = 0;
    QObject::connect(session.get(), &AccountSession::changed, [&] { ++changes; });
    session->startKeepingSignInFresh();
    session->startKeepingSignInFresh(); // once per launch
    test::drainEvents();
    ASSERT_TRUE(session->expiryLookIn());
    EXPECT_EQ(*session->expiryLookIn(), std::chrono::seconds(7141));
    EXPECT_EQ(f.handoffs, 0);

    f.clock += 7200 - 50; // 50 s left: lapsed, nothing to renew, no expiry look
    changes = 0;
    test::await(session->keepFreshPass());
    test::await(session->keepFreshPass());
    EXPECT_EQ(f.linesWith("account: the sign-in on this computer expired; showing signed out"), 1);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(session->displayState().kind, AccountDisplayState::Kind::signInAgain);
    EXPECT_FALSE(session->expiryLookIn());
    EXPECT_TRUE(test::pumpUntil([&] { return f.handoffs >= 1 && !session->keyringAttemptInFlight(); }));
}

// An expiry weeks away is still watched: the look waits at most a day (a timer's milliseconds
// overflow past 24.8 days) and the pass it runs looks again.
TEST(AccountRenewal, AnExpiryWeeksAwayIsWatchedADayAtATime)
{
    struct Row {
        const char* name;
        double life;
        std::chrono::seconds look;
    };
    const Row rows[] = {
        { "an hour", 3600, std::chrono::seconds(3541) },
        { "a day and a half", 1.5 * 86400, std::chrono::seconds(86400) },
        { "thirty days", 30 * 86400, std::chrono::seconds(86400) },
        { "a year", 365 * 86400, std::chrono::seconds(86400) },
    };
    for (const auto& row : rows) {
        RenewalFixture f;
        f.store(f.signedIn(row.life));
        auto session = f.session(std::nullopt);
        session->startKeepingSignInFresh();
        test::drainEvents();
        ASSERT_TRUE(session->expiryLookIn()) << row.name;
        EXPECT_EQ(*session->expiryLookIn(), row.look) << row.name;
    }
}

} // namespace
} // namespace kovra::account
