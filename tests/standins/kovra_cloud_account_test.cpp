// The cloud stand-in's account service: the authorize redirect, the code exchange that checks the
// PKCE verifier once, renewal and its refusal, a silent service, and tokens the pairing routes then
// accept. Nothing of codes, verifiers or tokens reaches the access log.
#include "cloud_service.h"
#include "platform/crypto.h"

#include <QUrl>
#include <QUrlQuery>
#include <gtest/gtest.h>

namespace kovra::cloud {
namespace {

namespace crypto = platform::crypto;

class CloudAccount : public CloudService {
protected:
    /// Starts a sign-in for `verifier`; the redirect's query items.
    QUrlQuery authorize(const std::string& verifier, const std::string& state = "state-1")
    {
        const std::string challenge = crypto::base64Url(crypto::sha256(verifier));
        const auto reply = get("/native/authorize?app=kovra&callback=kovramymac%3A%2F%2Fauth&state=" + state
                + "&code_challenge=" + challenge + "&code_challenge_method=S256",
            false);
        EXPECT_EQ(reply.status, 302) << reply.raw.toStdString();
        const int at = reply.raw.indexOf("Location: ");
        const QByteArray location = reply.raw.mid(at + 10, reply.raw.indexOf("\r\n", at) - at - 10);
        const QUrl url(QString::fromUtf8(location));
        EXPECT_EQ(url.scheme(), QStringLiteral("kovramymac"));
        EXPECT_EQ(url.host(), QStringLiteral("auth"));
        return QUrlQuery(url);
    }
    Reply exchange(const std::string& code, const std::string& verifier)
    {
        return post("/native/token",
            nlohmann::json { { "code", code }, { "app", "kovra" }, { "code_verifier", verifier },
                { "platform", "macos" }, { "device_label", "desk" } }
                .dump(),
            {}, false);
    }
    Reply renew(const std::string& token)
    {
        return post("/native/renew", R"({"app":"kovra"})", "Authorization: Bearer " + token + "\r\n", false);
    }
};

TEST_F(CloudAccount, SignInChecksTheVerifierOnceAndItsTokenIsAnAccount)
{
    const std::string verifier(64, 'v');
    auto redirect = authorize(verifier);
    EXPECT_EQ(redirect.queryItemValue(QStringLiteral("state")), QStringLiteral("state-1"));
    const std::string code = redirect.queryItemValue(QStringLiteral("code")).toStdString();
    ASSERT_FALSE(code.empty());

    // A wrong verifier spends the code.
    EXPECT_EQ(exchange(code, std::string(64, 'w')).status, 400);
    EXPECT_EQ(exchange(code, verifier).status, 400);

    redirect = authorize(verifier);
    const std::string second = redirect.queryItemValue(QStringLiteral("code")).toStdString();
    const auto answer = exchange(second, verifier);
    ASSERT_EQ(answer.status, 200) << answer.raw.toStdString();
    const std::string token = answer.body.value("account_token", "");
    ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2);
    EXPECT_EQ(answer.body.value("email", ""), "ada@example.com");
    EXPECT_GT(answer.body.value("exp", int64_t(0)), int64_t(0));
    EXPECT_EQ(server->accounts().exchanges(), 1);
    EXPECT_EQ(server->accounts().lastDeviceLabel(), "desk");
    EXPECT_EQ(exchange(second, verifier).status, 400); // one-time

    // The pairing service takes it as the account.
    EXPECT_EQ(
        post("/device/nudge", R"({"deviceId":"d1","action":"ping"})", "X-Kovra-Account: " + token + "\r\n")
            .status,
        200);

    // Renewal gives a fresh token; once refused, 401.
    const auto renewed = renew(token);
    ASSERT_EQ(renewed.status, 200);
    EXPECT_NE(renewed.body.value("account_token", ""), token);
    EXPECT_EQ(renew("not-a-token").status, 401);
    server->accounts().controls.refuseRenew = true;
    EXPECT_EQ(renew(token).status, 401);

    for (const auto& entry : server->accessLog()) {
        EXPECT_EQ(entry.find('?'), std::string::npos) << entry;
        EXPECT_EQ(entry.find(code), std::string::npos) << entry;
    }
}

TEST_F(CloudAccount, RefusalsAndControls)
{
    struct Case {
        const char* name;
        std::string query;
    };
    const std::string challenge(43, 'c');
    const Case refused[] = {
        { "no challenge", "app=kovra&callback=kovramymac://auth&state=s&code_challenge_method=S256" },
        { "plain method",
            "app=kovra&callback=kovramymac://auth&state=s&code_challenge=" + challenge
                + "&code_challenge_method=plain" },
        { "another callback",
            "app=kovra&callback=https://evil.example/&state=s&code_challenge=" + challenge
                + "&code_challenge_method=S256" },
        { "no state",
            "app=kovra&callback=kovramymac://auth&code_challenge=" + challenge
                + "&code_challenge_method=S256" },
    };
    for (const auto& c : refused)
        EXPECT_EQ(get("/native/authorize?" + c.query, false).status, 400) << c.name;
    EXPECT_EQ(exchange("never-issued", "v").status, 400);

    // The sign-in error control: the redirect carries the error and the state, no code.
    server->accounts().controls.signInError = "access_denied";
    const auto redirect = authorize(std::string(64, 'v'), "s-2");
    EXPECT_EQ(redirect.queryItemValue(QStringLiteral("error")), QStringLiteral("access_denied"));
    EXPECT_EQ(redirect.queryItemValue(QStringLiteral("state")), QStringLiteral("s-2"));
    EXPECT_FALSE(redirect.hasQueryItem(QStringLiteral("code")));

    // A silent service takes the request and never answers.
    server->accounts().controls.silent = true;
    EXPECT_TRUE(renew("anything").raw.isEmpty());
}

} // namespace
} // namespace kovra::cloud
