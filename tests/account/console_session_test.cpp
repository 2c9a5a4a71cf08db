// The web-console session against the cloud stand-in's "/native/session": when it mints, what
// the cookies look like, what a refusal leaves, and which cookies a drop removes; the account
// session's clear drops them.
#include "app/account/console_session.h"
#include "cloud_server.h"
#include "log_lines.h"
#include "session_fixture.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QDateTime>
#include <gtest/gtest.h>

namespace kovra::account {
namespace {

// A cookie store that keeps what it is given.
struct RecordingJar : ConsoleCookieJar {
    void store(const QNetworkCookie& cookie) override
    {
        std::erase_if(cookies, [&](const QNetworkCookie& c) { return c.hasSameIdentifier(cookie); });
        cookies.push_back(cookie);
        ++stores;
    }
    std::vector<QNetworkCookie> all() const override { return cookies; }
    void remove(const QNetworkCookie& cookie) override
    {
        std::erase_if(cookies, [&](const QNetworkCookie& c) { return c.hasSameIdentifier(cookie); });
    }
    std::vector<QNetworkCookie> cookies;
    int stores = 0;
};

const std::vector<std::string> kHosts { "view.test", "assist.test" };

struct ConsoleFixture {
    ConsoleFixture()
    {
        cloud::CloudSettings settings;
        settings.bearer = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
        cloud = std::make_unique<cloud::CloudServer>(settings, (home.path() + "/cloud.json").toStdString());
        EXPECT_TRUE(cloud->listenPlain(QHostAddress::LocalHost, 0));
        platform::Defaults::standard().setBool("cloud.allowPlainForTests", true);
        ConsoleSession::Services s = ConsoleSession::Services::standard();
        s.now = [this] { return now; };
        s.identity = [this] { return identity; };
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/native/session").arg(cloud->port()));
        s.mintUrl = [url] { return std::optional<QUrl>(url); };
        s.hosts = [] { return kHosts; };
        s.log = [this](const std::string& line) { log.note(line); };
        console = std::make_unique<ConsoleSession>(std::move(s));
        console->setCookieJar(jar);
    }
    /// Signs the person in with a token the stand-in knows, usable for `life` seconds.
    void signIn(int64_t life = 30 * 86400)
    {
        const auto exp = int64_t(now) + life;
        identity = AccountIdentity { "ada@example.com", "Ada",
            cloud->accounts().mint(cloud->accounts().person, exp), double(exp) };
    }
    bool mint()
    {
        auto minting = console->mint();
        return test::await(std::move(minting));
    }
    /// Runs the loop until the background mint of `ensureFresh` is over.
    void settle()
    {
        ASSERT_TRUE(test::pumpUntil([&] { return !console->inFlight(); }, std::chrono::seconds(10)));
    }

    test::TempHome home;
    std::unique_ptr<cloud::CloudServer> cloud;
    double now = double(QDateTime::currentSecsSinceEpoch());
    std::optional<AccountIdentity> identity;
    std::shared_ptr<RecordingJar> jar = std::make_shared<RecordingJar>();
    LogLines log;
    std::unique_ptr<ConsoleSession> console;
};

TEST(ConsoleSession, MintsWhenStaleAndStoresOneCookiePerHost)
{
    ConsoleFixture f;
    f.signIn();
    // The stand-in dates the session from its own clock: a day from some second in [before, after].
    const int64_t before = QDateTime::currentSecsSinceEpoch();
    f.now = double(before);
    f.console->ensureFresh();
    f.settle();
    const int64_t after = QDateTime::currentSecsSinceEpoch();
    ASSERT_EQ(f.cloud->accounts().consoleMints(), 1);
    ASSERT_EQ(f.jar->cookies.size(), 2u);
    for (std::size_t i = 0; i < kHosts.size(); ++i) {
        const auto& cookie = f.jar->cookies[i];
        EXPECT_EQ(cookie.domain().toStdString(), kHosts[i]);
        EXPECT_EQ(cookie.name(), "kacct");
        EXPECT_FALSE(cookie.value().isEmpty());
        EXPECT_EQ(cookie.path(), QStringLiteral("/"));
        EXPECT_TRUE(cookie.isSecure());
        EXPECT_EQ(cookie.sameSitePolicy(), QNetworkCookie::SameSite::Lax);
        EXPECT_EQ(cookie.expirationDate().toSecsSinceEpoch(), int64_t(f.console->expiresAt()));
    }
    int minted = 0;
    for (int64_t late = 0; late <= after - before; ++late)
        minted += f.log.with(
            "console-session: minted natively, expires " + std::to_string(86400 + late) + "s out");
    EXPECT_EQ(minted, 1);

    // More than an hour left: quiet. 59 minutes left: minted again.
    struct Row {
        const char* name;
        double secondsLeft;
        int mints;
    };
    const Row rows[] = { { "an hour and a minute left", 3660, 1 }, { "59 minutes left", 3540, 2 } };
    for (const auto& row : rows) {
        f.now = f.console->expiresAt() - row.secondsLeft;
        f.console->ensureFresh();
        f.settle();
        EXPECT_EQ(f.cloud->accounts().consoleMints(), row.mints) << row.name;
    }
}

TEST(ConsoleSession, RefusalsAndTokensNearTheirEndLeaveEverythingAsItWas)
{
    struct Row {
        const char* name;
        int64_t tokenLife;
        int status; // the stand-in's control (0: mints)
        const char* body; // replaces its answer when set
        bool sent;
        bool minted;
        const char* line;
    };
    const Row rows[] = {
        { "token ends in 30 s", 30, 0, "", false, false, nullptr },
        { "401", 30 * 86400, 401, "", true, false, "console-session: mint failed (network or refusal)" },
        { "empty value", 30 * 86400, 0, R"({"name":"kacct","value":""})", true, false,
            "console-session: mint failed (network or refusal)" },
        { "no name", 30 * 86400, 0, R"({"value":"v"})", true, false, "console-session: mint failed" },
        { "not an object", 30 * 86400, 0, R"(["kacct"])", true, false, "console-session: mint failed" },
        { "no expiry: a day", 30 * 86400, 0, R"({"name":"kacct","value":"v"})", true, true,
            "console-session: minted natively, expires 8640" },
        { "a name that makes no cookie", 30 * 86400, 0, R"({"name":"a b","value":"v","exp":1})", true, true,
            "console-session: minted natively" },
    };
    for (const auto& row : rows) {
        ConsoleFixture f;
        f.signIn(row.tokenLife);
        f.cloud->accounts().controls.consoleStatus = row.status;
        f.cloud->accounts().controls.consoleBody = row.body;
        EXPECT_EQ(f.mint(), row.minted) << row.name;
        EXPECT_EQ(f.cloud->accounts().consoleMints(), row.sent ? 1 : 0) << row.name;
        if (row.line)
            EXPECT_EQ(f.log.with(row.line), 1) << row.name;
        else
            EXPECT_EQ(f.log.size(), 0u) << row.name;
        if (!row.minted) {
            EXPECT_EQ(f.console->expiresAt(), 0) << row.name;
        }
        const bool cookies = row.minted && std::string(row.name) != "a name that makes no cookie";
        EXPECT_EQ(f.jar->cookies.size(), cookies ? 2u : 0u) << row.name;
    }

    // A refusal after a good mint keeps the cookies and the expiry.
    ConsoleFixture f;
    f.signIn();
    ASSERT_TRUE(f.mint());
    const double expiry = f.console->expiresAt();
    f.cloud->accounts().controls.consoleStatus = 503;
    EXPECT_FALSE(f.mint());
    EXPECT_EQ(f.console->expiresAt(), expiry);
    EXPECT_EQ(f.jar->cookies.size(), 2u);

    // Nobody signed in: no request at all.
    ConsoleFixture out;
    EXPECT_FALSE(out.mint());
    EXPECT_EQ(out.cloud->accounts().consoleMints(), 0);
}

TEST(ConsoleSession, OneMintAtATime)
{
    // Two page asks in quick succession: one request, and the second answer is false.
    ConsoleFixture f;
    f.signIn();
    auto first = f.console->mint();
    auto second = f.console->mint();
    EXPECT_FALSE(test::await(std::move(second)));
    EXPECT_TRUE(test::await(std::move(first)));
    EXPECT_EQ(f.cloud->accounts().consoleMints(), 1);
}

TEST(ConsoleSession, AMintOvertakenByASignOutOrAnotherSignInStoresNothing)
{
    // The request is on its way when the account changes; its answer arrives afterwards.
    struct Row {
        const char* name;
        bool signOut; // the session's clear drops the console (else: a new token, no clear)
    };
    for (const Row row : { Row { "signed out", true }, Row { "signed in again", false } }) {
        ConsoleFixture f;
        f.signIn();
        auto minting = f.console->mint();
        ASSERT_TRUE(f.console->inFlight()) << row.name;
        if (row.signOut) {
            f.console->drop();
            f.identity.reset();
        } else {
            f.signIn(20 * 86400);
        }
        EXPECT_FALSE(test::await(std::move(minting))) << row.name;
        EXPECT_EQ(f.cloud->accounts().consoleMints(), 1) << row.name;
        EXPECT_TRUE(f.jar->cookies.empty()) << row.name;
        EXPECT_EQ(f.console->expiresAt(), 0) << row.name;
        EXPECT_EQ(f.log.with("console-session: the account changed while a mint ran; its cookie is not kept"), 1)
            << row.name;
        EXPECT_FALSE(f.console->inFlight()) << row.name;
        // The account that now holds the app mints its own cookie.
        f.signIn();
        EXPECT_TRUE(f.mint()) << row.name;
        EXPECT_EQ(f.jar->cookies.size(), 2u) << row.name;
    }
}

TEST(ConsoleSession, ASignOutDuringAMintLetsTheNextAccountMintAtOnce)
{
    ConsoleFixture f;
    f.signIn();
    auto stale = f.console->mint();
    f.console->drop();
    f.signIn(20 * 86400);
    // The new account's mint is not refused as "one at a time" behind the cleared one.
    auto fresh = f.console->mint();
    EXPECT_TRUE(test::await(std::move(fresh)));
    EXPECT_FALSE(test::await(std::move(stale)));
    EXPECT_EQ(f.jar->cookies.size(), 2u);
    EXPECT_TRUE(f.console->expiresAt() > 0);
    EXPECT_FALSE(f.console->inFlight());
}

TEST(ConsoleSession, DropRemovesOnlyTheConsoleCookiesOfItsHosts)
{
    ConsoleFixture f;
    f.signIn();
    ASSERT_TRUE(f.mint());
    const auto other = [](const char* name, const char* domain) {
        QNetworkCookie cookie(name, "x");
        cookie.setDomain(QString::fromLatin1(domain));
        cookie.setPath(QStringLiteral("/"));
        return cookie;
    };
    f.jar->store(other("kacct", "elsewhere.example"));
    f.jar->store(other("theme", "view.test"));
    f.jar->store(other("kacct", ".sub.assist.test"));
    f.console->drop();
    std::vector<std::string> left;
    for (const auto& cookie : f.jar->cookies)
        left.push_back(cookie.name().toStdString() + "@" + cookie.domain().toStdString());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string> { "kacct@elsewhere.example", "theme@view.test" }));
    EXPECT_EQ(f.console->expiresAt(), 0);

    // The next web seat mints afresh.
    f.console->ensureFresh();
    f.settle();
    EXPECT_EQ(f.cloud->accounts().consoleMints(), 2);
}

TEST(ConsoleSession, TheAccountSessionsClearDropsTheCookies)
{
    SessionFixture s;
    int drops = 0;
    auto services = s.services();
    services.dropConsole = [&] { ++drops; };
    AccountSession session(std::move(services));
    ASSERT_TRUE(session.applySignedIn(
        nlohmann::json { { "email", "ada@example.com" }, { "name", "Ada" }, { "exp", kNow + 86400 } },
        tokenFor("c1d2e3f4a5b6c7d8")));
    EXPECT_EQ(drops, 0);
    session.sessionRejected();
    EXPECT_EQ(drops, 1);
    ASSERT_TRUE(session.applySignedIn(
        nlohmann::json { { "email", "ada@example.com" }, { "name", "Ada" }, { "exp", kNow + 86400 } },
        tokenFor("c1d2e3f4a5b6c7d8")));
    session.signOut();
    EXPECT_EQ(drops, 2);
}

} // namespace
} // namespace kovra::account
