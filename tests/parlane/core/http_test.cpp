#include "support/async_wait.h"
#include "http_fixture.h"
#include "parlane/core/http.h"
#include "parlane/core/region_manager.h"
#include "parlane/support/parlane_error.h"

#include <QCoroTask>
#include <algorithm>
#include <gtest/gtest.h>

using namespace parlane;

namespace {

// Runs the validation and returns the thrown ParlaneError (or nothing on success).
std::optional<ParlaneError> validate(const QUrl& url, const std::string& token = "tok")
{
    try {
        parlane::test::await(HTTP::requestValidation(url, token));
        return std::nullopt;
    } catch (const ParlaneError& error) {
        return error;
    }
}

TEST(HttpTest, ValidationStatusesMapToErrorKinds)
{
    test::HttpFixture server;
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/rtc/validate?x=1").arg(server.port()));
    struct Case {
        int status;
        QByteArray body;
        std::optional<ParlaneErrorType> type;
        std::string message;
    };
    const std::string longBody(2000, 'x');
    const Case cases[] = {
        { 200, "ok", std::nullopt, "" },
        { 204, "", std::nullopt, "" },
        { 401, "invalid token\n", ParlaneErrorType::validation, "HTTP 401: invalid token" },
        { 403, "  no grants \r\n", ParlaneErrorType::validation, "HTTP 403: no grants" },
        { 404, "", ParlaneErrorType::serviceNotFound, "HTTP 404: (No server message)" },
        { 429, "slow down", ParlaneErrorType::network, "Validation endpoint error: HTTP 429: slow down" },
        { 503, "", ParlaneErrorType::network, "Validation endpoint error: HTTP 503: (No server message)" },
        { 500, "boom", ParlaneErrorType::network, "Validation endpoint error: HTTP 500: boom" },
        { 400, QByteArray(longBody.data()), ParlaneErrorType::validation,
            "HTTP 400: " + std::string(1024, 'x') + "..." },
        { 400, QByteArray("\xff\xfe bad utf8"), ParlaneErrorType::validation,
            "HTTP 400: (No server message)" },
    };
    for (const auto& c : cases) {
        server.answer(c.status, c.body);
        const auto error = validate(url);
        if (!c.type) {
            EXPECT_FALSE(error) << c.status;
            continue;
        }
        ASSERT_TRUE(error) << c.status;
        EXPECT_EQ(error->type(), *c.type) << c.status;
        EXPECT_EQ(error->message().value_or(""), c.message) << c.status;
    }
    ASSERT_FALSE(server.requests().isEmpty());
    const auto& request = server.requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/rtc/validate?x=1");
    EXPECT_TRUE(request.headerLines.contains("Authorization: Bearer tok"));
}

// A token is for the server it was minted for: a redirect to another origin must not carry it
// there, and the request then fails with the server's own 3xx answer. Both requests of the shared
// network manager that carry the media server's token are held to it.
TEST(HttpTest, TokenRequestsDoNotFollowARedirectElsewhere)
{
    test::HttpFixture elsewhere;
    elsewhere.answer(200, "{}");
    test::HttpFixture server;
    server.answer(302, "");
    server.setLocation(QStringLiteral("http://127.0.0.1:%1/steal").arg(elsewhere.port()).toLatin1());
    const QString base = QStringLiteral("127.0.0.1:%1").arg(server.port());

    const auto validation = validate(QUrl("http://" + base + "/rtc/validate"), "secret-token");
    ASSERT_TRUE(validation) << "a redirected validation is not a success";
    EXPECT_EQ(validation->type(), ParlaneErrorType::network);
    EXPECT_EQ(validation->message().value_or(""), "Validation endpoint error: HTTP 302: (No server message)");

    EXPECT_ANY_THROW(parlane::test::await(
        RegionManager::fetchRegionSettings(QUrl("ws://" + base + "/rtc"), "secret-token", {})));

    for (const auto& request : elsewhere.requests()) {
        for (const auto& line : request.headerLines)
            EXPECT_FALSE(line.toLower().startsWith("authorization")) << line.toStdString();
    }
    ASSERT_EQ(server.requests().size(), 2);
    for (const auto& request : server.requests()) {
        const bool carried = std::any_of(request.headerLines.begin(), request.headerLines.end(),
            [](const QByteArray& line) { return line.toLower() == "authorization: bearer secret-token"; });
        EXPECT_TRUE(carried) << request.path.toStdString();
    }
}

TEST(HttpTest, ValidationTransportFailurePassesThrough)
{
    const quint16 port = [] {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        return probe.serverPort();
    }();
    try {
        parlane::test::await(
            HTTP::requestValidation(QUrl(QStringLiteral("http://127.0.0.1:%1/v").arg(port)), "t"));
        FAIL() << "expected a transport failure";
    } catch (const NetworkTransportError& error) {
        EXPECT_TRUE(isNetworkError(std::make_exception_ptr(error)));
    }
}

TEST(HttpTest, PrewarmSendsHeadOverHttpAndIgnoresAnswers)
{
    EXPECT_EQ(HTTP::prewarmUrl(QUrl("wss://media.example:7880/rtc?a=1")),
        QUrl("https://media.example:7880/rtc?a=1"));
    EXPECT_EQ(HTTP::prewarmUrl(QUrl("ws://h/p")), QUrl("http://h/p"));
    EXPECT_EQ(HTTP::prewarmUrl(QUrl("https://h/p")), QUrl("https://h/p"));

    test::HttpFixture server;
    server.answer(405, "no");
    parlane::test::await(
        HTTP::prewarmConnection(QUrl(QStringLiteral("ws://127.0.0.1:%1/rtc").arg(server.port()))));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].method, "HEAD");
    EXPECT_EQ(server.requests()[0].path, "/rtc");
    // An unsupported scheme sends nothing and returns.
    parlane::test::await(HTTP::prewarmConnection(QUrl("ftp://127.0.0.1/x")));
    EXPECT_EQ(server.requests().size(), 1);
}

} // namespace
