// The account overview: its record as a table, and refreshes against the cloud stand-in (the
// 300-second rule, force, an error that keeps the last overview, a refusal that signs out).
#include "cloud_server.h"
#include "session_fixture.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QDateTime>
#include <gtest/gtest.h>

namespace kovra::account {
namespace {

TEST(AccountOverview, RecordTable)
{
    struct Row {
        const char* name;
        const char* body;
        std::optional<AccountOverview> expected;
    };
    AccountOverview full;
    full.apps = std::vector<AccountOverview::App> { { "kovra", "Kovra Desktop", "K", "all-access" } };
    full.appsOwned = 3;
    full.allAccess = true;
    full.balanceCents = 1250;
    const Row rows[] = {
        { "empty object: every field none", "{}", AccountOverview {} },
        { "nulls are none", R"({"apps":null,"appsOwned":null,"credits":null})", AccountOverview {} },
        { "everything",
            R"({"apps":[{"key":"kovra","name":"Kovra Desktop","monogram":"K","how":"all-access"}],"appsOwned":3,"allAccess":true,"credits":{"balance_cents":1250},"other":1})",
            full },
        { "an app without a name", R"({"apps":[{"key":"kovra"}]})", std::nullopt },
        { "appsOwned as text", R"({"appsOwned":"3"})", std::nullopt },
        { "not an object", "[]", std::nullopt },
    };
    for (const auto& row : rows)
        EXPECT_EQ(AccountOverview::decode(row.body), row.expected) << row.name;
}

struct OverviewFixture : SessionFixture {
    OverviewFixture()
    {
        cloud::CloudSettings settings;
        settings.bearer = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
        cloud = std::make_unique<cloud::CloudServer>(settings, (home.path() + "/cloud.json").toStdString());
        EXPECT_TRUE(cloud->listenPlain(QHostAddress::LocalHost, 0));
        platform::Defaults::standard().setBool("cloud.allowPlainForTests", true);
    }
    std::unique_ptr<AccountSession> session(bool signedIn)
    {
        if (signedIn) {
            const double exp = clock + 20 * 86400;
            store({ "ada@example.com", "Ada", cloud->accounts().mint(cloud->accounts().person, int64_t(exp)),
                exp });
        }
        auto s = services();
        s.now = [this] { return clock; };
        const QUrl base(QStringLiteral("http://127.0.0.1:%1").arg(cloud->port()));
        s.accountBase = [base] { return std::optional<QUrl>(base); };
        s.call = AccountSession::Services::standard().call;
        s.readKeyring = [this] {
            ++keyringReads;
            return std::optional<std::string>();
        };
        return std::make_unique<AccountSession>(std::move(s));
    }

    test::TempHome home;
    std::unique_ptr<cloud::CloudServer> cloud;
    double clock = double(QDateTime::currentSecsSinceEpoch());
    std::atomic<int> keyringReads { 0 };
};

TEST(AccountOverview, RefreshesAtMostEveryFiveMinutesUnlessForced)
{
    OverviewFixture f;
    {
        auto signedOut = f.session(false);
        test::await(signedOut->refreshOverview(true));
        EXPECT_EQ(signedOut->overviewState(), OverviewState::idle);
        EXPECT_EQ(f.cloud->accounts().overviewCalls(), 0);
    }
    auto session = f.session(true);
    test::await(session->refreshOverview(false));
    ASSERT_EQ(session->overviewState(), OverviewState::loaded);
    ASSERT_TRUE(session->overview());
    EXPECT_EQ(session->overview()->balanceCents, 1250);
    EXPECT_EQ(session->overview()->allAccess, true);

    f.clock += 299;
    test::await(session->refreshOverview(false));
    EXPECT_EQ(f.cloud->accounts().overviewCalls(), 1);
    test::await(session->refreshOverview(true));
    EXPECT_EQ(f.cloud->accounts().overviewCalls(), 2);

    // A failing service keeps the last overview on show.
    const auto shown = session->overview();
    f.cloud->accounts().controls.overviewStatus = 500;
    test::await(session->refreshOverview(true));
    EXPECT_EQ(session->overviewState(), OverviewState::failed);
    EXPECT_EQ(session->overview(), shown);
    f.cloud->accounts().controls.overviewStatus = 0;
    f.cloud->accounts().controls.overviewBody = R"({"apps":[{"key":"kovra"}]})";
    test::await(session->refreshOverview(true));
    EXPECT_EQ(session->overviewState(), OverviewState::failed);
    EXPECT_EQ(session->overview(), shown);
}

TEST(AccountOverview, ARefusalOfTheTokenInUseSignsOutAndTriesTheKeyring)
{
    OverviewFixture f;
    auto session = f.session(true);
    session->applySignedIn(nlohmann::json { { "email", "ada@example.com" }, { "exp", f.clock + 86400 } },
        "opaque-token-the-service-does-not-know");
    ASSERT_TRUE(session->isSignedIn());
    test::await(session->refreshOverview(true));
    EXPECT_FALSE(session->identity());
    EXPECT_EQ(session->overviewState(), OverviewState::idle);
    EXPECT_FALSE(session->overview());
    EXPECT_EQ(session->rememberedEmail(), "ada@example.com");
    EXPECT_EQ(f.linesWith("account: overview 401, the hub refused this session"), 1);
    EXPECT_TRUE(test::pumpUntil([&] { return f.keyringReads == 1 && !session->keyringAttemptInFlight(); }));
}

TEST(AccountOverview, AnAnswerThatArrivesAfterASignOutIsNotShown)
{
    OverviewFixture f;
    auto session = f.session(true);
    auto fetching = session->refreshOverview(true); // the request is out
    ASSERT_EQ(session->overviewState(), OverviewState::loading);
    session->signOut();
    test::await(std::move(fetching));
    EXPECT_EQ(f.cloud->accounts().overviewCalls(), 1);
    EXPECT_FALSE(session->overview()) << "the signed-out account's apps and credit stay hidden";
    EXPECT_EQ(session->overviewState(), OverviewState::idle);

    // The next person's own fetch is not held up by the dropped one.
    const double exp = f.clock + 20 * 86400;
    session->applySignedIn(nlohmann::json { { "email", "ada@example.com" }, { "exp", exp } },
        f.cloud->accounts().mint(f.cloud->accounts().person, int64_t(exp)));
    ASSERT_TRUE(session->isSignedIn());
    test::await(session->refreshOverview(false));
    EXPECT_EQ(session->overviewState(), OverviewState::loaded);
    EXPECT_TRUE(session->overview());
}

} // namespace
} // namespace kovra::account
