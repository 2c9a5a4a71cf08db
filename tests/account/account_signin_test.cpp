// The browser sign-in inside one session: the self-test's cases, the token answer's rules, and
// whole sign-ins against the cloud stand-in's account service with a browser the test plays.
#include "cloud_server.h"
#include "session_fixture.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QTimer>
#include <QUrlQuery>
#include <gtest/gtest.h>

namespace kovra::account {
namespace {

TEST(BrowserSignIn, SelfTestAndTokenAnswerRules)
{
    SessionFixture f;
    AccountSession bare(f.services(), false);
    EXPECT_EQ(bare.callbackSelftest(), std::vector<std::string> {});

    struct Row {
        const char* name;
        int status;
        QByteArray body;
        bool usable;
    };
    const Row rows[] = {
        { "200 with a token", 200, R"({"account_token":"t","exp":1})", true },
        { "201", 201, R"({"account_token":"t"})", false },
        { "empty token", 200, R"({"account_token":""})", false },
        { "token not a string", 200, R"({"account_token":5})", false },
        { "not an object", 200, R"(["account_token"])", false },
        { "not JSON", 200, "<html>", false },
    };
    for (const auto& row : rows)
        EXPECT_EQ(BrowserSignIn::readTokenAnswer(row.status, row.body).has_value(), row.usable) << row.name;

    // Scheme and host in any case; an "error" with no value is not an error.
    using BrowserSignIn::readRedirect;
    EXPECT_TRUE(BrowserSignIn::isRedirect(QUrl(QStringLiteral("KOVRAMYMAC://AUTH?code=x"))));
    EXPECT_EQ(
        readRedirect(QUrl(QStringLiteral("kovramymac://auth?error=x&code=c"))).error, AccountError::canceled);
    EXPECT_EQ(readRedirect(QUrl(QStringLiteral("kovramymac://auth?error=&code=c"))).code, "c");
    EXPECT_EQ(readRedirect(QUrl(QStringLiteral("kovramymac://auth?code="))).error, AccountError::badCallback);
}

// The stand-in's account service, and a session whose browser is the test.
struct SignInFixture : SessionFixture {
    SignInFixture()
    {
        cloud::CloudSettings settings;
        settings.bearer = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
        cloud = std::make_unique<cloud::CloudServer>(settings, (home.path() + "/cloud.json").toStdString());
        EXPECT_TRUE(cloud->listenPlain(QHostAddress::LocalHost, 0));
        platform::Defaults::standard().setBool("cloud.allowPlainForTests", true);
        auto s = services();
        s.now = [] { return double(QDateTime::currentSecsSinceEpoch()); };
        const QUrl base(QStringLiteral("http://127.0.0.1:%1").arg(cloud->port()));
        s.accountBase = [base] { return std::optional<QUrl>(base); };
        s.call = AccountSession::Services::standard().call;
        s.deviceLabel = [] { return std::string("desk"); };
        s.openBrowser = [this](const QUrl& url) {
            opened.push_back(url);
            return browserOpens;
        };
        session = std::make_unique<AccountSession>(std::move(s));
    }
    /// What the account service redirects the browser to for the page opened `index`.
    QUrl redirectFor(std::size_t index)
    {
        const auto answer
            = cloud->accounts().authorize(opened.at(index).query(QUrl::FullyEncoded).toStdString());
        return QUrl(QString::fromStdString(answer.location));
    }

    test::TempHome home;
    std::unique_ptr<cloud::CloudServer> cloud;
    std::vector<QUrl> opened;
    bool browserOpens = true;
    std::unique_ptr<AccountSession> session;
};

TEST(BrowserSignIn, SignsInAgainstTheAccountService)
{
    SignInFixture f;
    f.session->signIn();
    ASSERT_EQ(f.opened.size(), 1u);
    EXPECT_TRUE(f.session->busy());
    EXPECT_TRUE(f.session->waitingForBrowser());
    const QUrlQuery query(f.opened[0]);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("callback"), QUrl::FullyDecoded),
        QStringLiteral("kovramymac://auth"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("state")).size(), 32);

    EXPECT_TRUE(f.session->handleCallback(f.redirectFor(0)));
    EXPECT_FALSE(f.session->waitingForBrowser());
    ASSERT_TRUE(test::pumpUntil([&] { return !f.session->busy(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(f.session->isSignedIn());
    EXPECT_EQ(f.session->email(), "ada@example.com");
    EXPECT_EQ(f.registrations, 1);
    EXPECT_EQ(f.cloud->accounts().lastDeviceLabel(), "desk");
    EXPECT_EQ(f.linesWith("account: signed in through the browser"), 1);
    EXPECT_EQ(f.linesWith("sign-in failed"), 0);
}

TEST(BrowserSignIn, OneSignInAtATime)
{
    // Starting again while the browser is open replaces the first: its redirect is then ignored.
    {
        SignInFixture f;
        f.session->signIn();
        f.session->signIn();
        ASSERT_EQ(f.opened.size(), 2u);
        EXPECT_NE(QUrlQuery(f.opened[0]).queryItemValue(QStringLiteral("state")),
            QUrlQuery(f.opened[1]).queryItemValue(QStringLiteral("state")));
        EXPECT_TRUE(f.session->handleCallback(f.redirectFor(0)));
        // The sign-in's own lines go to the system log only, never the diagnostics ring.
        EXPECT_EQ(f.linesWith("system log: [account] a sign-in callback arrived that this app did not start; "
                              "ignored"),
            1);
        EXPECT_EQ(f.linesWith("[account]"), f.linesWith("system log: [account]"));
        EXPECT_TRUE(f.session->waitingForBrowser());
        f.session->handleCallback(f.redirectFor(1));
        ASSERT_TRUE(test::pumpUntil([&] { return !f.session->busy(); }, std::chrono::seconds(10)));
        EXPECT_TRUE(f.session->isSignedIn());
        EXPECT_EQ(f.cloud->accounts().exchanges(), 1);
    }
    // While the token request runs (a service that never answers), a new start does nothing and a
    // cancel frees the session at once.
    {
        SignInFixture f;
        f.cloud->accounts().controls.silent = false;
        f.session->signIn();
        const QUrl redirect = f.redirectFor(0);
        f.cloud->accounts().controls.silent = true;
        f.session->handleCallback(redirect);
        test::drainEvents();
        EXPECT_TRUE(f.session->busy());
        EXPECT_FALSE(f.session->waitingForBrowser());
        f.session->signIn();
        EXPECT_EQ(f.opened.size(), 1u);
        f.session->cancelBrowserSignIn();
        EXPECT_FALSE(f.session->busy());
        EXPECT_FALSE(f.session->isSignedIn());
    }
    // A browser that cannot open: nothing waits, and the failure is one line.
    {
        SignInFixture f;
        f.browserOpens = false;
        f.session->signIn();
        EXPECT_FALSE(f.session->busy());
        EXPECT_FALSE(f.session->waitingForBrowser());
        EXPECT_EQ(f.linesWith("system log: [account] sign-in failed: cannotStart"), 1);
        EXPECT_EQ(f.linesWith("[account]"), f.linesWith("system log: [account]"));
    }
}

} // namespace
} // namespace kovra::account
