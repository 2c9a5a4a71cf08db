// The console cookie in Chromium's real web view: a web seat built while signed in mints it at the
// cloud stand-in (over TLS on loopback), the pages of both hosts receive it, and signing out
// removes it while other cookies stay.
#include "../app/host/cloud_fixture.h"
#include "app/account/account_session.h"
#include "app/account/console_session.h"
#include "app/ui/web/key_forwarding_web_view.h"
#include "app/ui/web/web_cookie_jar.h"
#include "support/async_wait.h"

#include <QWebEngineCertificateError>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <gtest/gtest.h>

#include <memory>

namespace kovra::account {
namespace {

using namespace std::chrono_literals;

// The stand-in's certificate is trusted by this test alone.
void acceptLoopbackCertificates(QWebEnginePage* page)
{
    QObject::connect(
        page, &QWebEnginePage::certificateError, page, [](const QWebEngineCertificateError& error) {
            auto answer = error;
            const QString host = answer.url().host();
            if (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost"))
                answer.acceptCertificate();
        });
}

// Loads `url` in `page` and returns the cookies its request carried, as the page shows them.
std::optional<std::string> cookiesSeenBy(QWebEnginePage& page, const QUrl& url)
{
    auto loaded = std::make_shared<std::optional<bool>>();
    auto connection
        = QObject::connect(&page, &QWebEnginePage::loadFinished, [loaded](bool ok) { *loaded = ok; });
    page.load(url);
    const bool ended = test::pumpUntil([&] { return loaded->has_value(); }, 30s);
    QObject::disconnect(connection);
    if (!ended || !**loaded)
        return std::nullopt;
    auto text = std::make_shared<std::optional<std::string>>();
    page.runJavaScript(QStringLiteral("document.getElementById('cookies').textContent"),
        [text](const QVariant& v) { *text = v.toString().toStdString(); });
    test::pumpUntil([&] { return text->has_value(); }, 20s);
    return *text;
}

TEST(ConsoleCookie, ReachesThePagesOfBothHostsAndSignOutRemovesOnlyIt)
{
    test::CloudFixture cloud;
    const std::string origin = "127.0.0.1:" + std::to_string(cloud.server->port());
    const std::string assist = "localhost:" + std::to_string(cloud.server->port());
    auto defaults = platform::Defaults::standard();
    defaults.setString("cloud.webViewerOrigin", "https://" + origin);
    defaults.setString("cloud.assistOrigin", "https://" + assist);
    defaults.setString("cloud.accountBase", "https://" + origin);

    // Signed in with a token the stand-in issued.
    auto& accounts = cloud.server->accounts();
    const double exp = double(QDateTime::currentSecsSinceEpoch() + 30 * 86400);
    ASSERT_TRUE(AccountSession::shared().applySignedIn(
        nlohmann::json { { "email", "ada@example.com" }, { "name", "Ada" }, { "exp", exp } },
        accounts.mint(accounts.person, int64_t(exp))));

    // What the shared store holds, followed from its own reports.
    // The shared store keeps its cookies in memory only: nothing of them reaches the disk.
    ASSERT_TRUE(QWebEngineProfile::defaultProfile()->isOffTheRecord());
    auto* store = QWebEngineProfile::defaultProfile()->cookieStore();
    ui::web::WebCookieJar watch(store);
    QNetworkCookie theme("theme", "dark");
    theme.setDomain(QStringLiteral("127.0.0.1"));
    theme.setPath(QStringLiteral("/"));
    store->setCookie(theme);
    QNetworkCookie foreign("kacct", "not-ours");
    foreign.setDomain(QStringLiteral("other.test"));
    foreign.setPath(QStringLiteral("/"));
    store->setCookie(foreign);

    // A web seat for a session page of the web viewer host: building it mints.
    const QUrl viewerPage(QString::fromStdString("https://" + origin + "/console/cookies"));
    const QUrl assistPage(QString::fromStdString("https://" + assist + "/console/cookies"));
    ui::web::KeyForwardingWebView::Args args;
    args.url = viewerPage;
    args.registerSeat = false;
    auto seat = std::make_unique<ui::web::KeyForwardingWebView>(std::move(args));
    acceptLoopbackCertificates(seat->page());
    auto& console = ConsoleSession::shared();
    ASSERT_TRUE(test::pumpUntil([&] { return console.expiresAt() > 0; }, 20s));
    EXPECT_EQ(accounts.consoleMints(), 1);

    QWebEnginePage assistTab;
    acceptLoopbackCertificates(&assistTab);
    const auto hasConsoleCookie = [](const std::optional<std::string>& seen) {
        return seen && seen->find("kacct=") != std::string::npos;
    };
    const auto viewerSeen = cookiesSeenBy(*seat->page(), viewerPage);
    const auto assistSeen = cookiesSeenBy(assistTab, assistPage);
    EXPECT_TRUE(hasConsoleCookie(viewerSeen)) << viewerSeen.value_or("(no page)");
    EXPECT_TRUE(hasConsoleCookie(assistSeen)) << assistSeen.value_or("(no page)");
    EXPECT_NE(viewerSeen.value_or("").find("theme=dark"), std::string::npos);

    // Signing out: the console cookie goes from both hosts; the others stay.
    AccountSession::shared().signOut();
    EXPECT_EQ(console.expiresAt(), 0);
    const auto gone = [&] {
        for (const auto& cookie : watch.all())
            if (cookie.name() == "kacct" && !cookie.domain().endsWith(QLatin1String("other.test")))
                return false;
        return true;
    };
    ASSERT_TRUE(test::pumpUntil(gone, 20s));
    const auto viewerAfter = cookiesSeenBy(*seat->page(), viewerPage);
    const auto assistAfter = cookiesSeenBy(assistTab, assistPage);
    ASSERT_TRUE(viewerAfter && assistAfter);
    EXPECT_FALSE(hasConsoleCookie(viewerAfter)) << *viewerAfter;
    EXPECT_FALSE(hasConsoleCookie(assistAfter)) << *assistAfter;
    EXPECT_NE(viewerAfter->find("theme=dark"), std::string::npos) << *viewerAfter;
    const auto all = watch.all();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const QNetworkCookie& c) {
        return c.name() == "kacct" && c.domain().endsWith(QLatin1String("other.test"));
    }));

    // A seat built while signed out mints nothing.
    ui::web::KeyForwardingWebView::Args again;
    again.url = viewerPage;
    again.registerSeat = false;
    seat = std::make_unique<ui::web::KeyForwardingWebView>(std::move(again));
    test::drainEvents();
    EXPECT_EQ(accounts.consoleMints(), 1);
}

} // namespace
} // namespace kovra::account
