#include "access_token.h"
#include "admission_policy.h"
#include "app/host/dev_token.h"

#include <QByteArray>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using kovra::DevToken;
using kovra::PublishRight;
namespace server = kovra::zadivur_server;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kSecret = "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5";

std::vector<std::string> parts(const std::string& token)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1)
        out.push_back(token.substr(start, dot - start));
    out.push_back(token.substr(start));
    return out;
}

std::string decode(const std::string& part)
{
    return QByteArray::fromBase64(QByteArray::fromStdString(part), QByteArray::Base64UrlEncoding)
        .toStdString();
}

TEST(DevToken, HeaderAndClaimsAreTheAgreedJwt)
{
    struct Case {
        const char* what;
        std::optional<std::string> name, metadata;
        int hours;
        PublishRight publish;
        std::string expectedName;
        nlohmann::json publishClaims;
    };
    const Case cases[] = {
        { "host token: no name, may publish", std::nullopt, std::nullopt, 24, PublishRight::anything,
            "mac-host-abc", { { "canPublish", true } } },
        { "PIN seat: publishes nothing", "Anna's iPad", R"({"kovra.seat":"t1"})", 6, PublishRight::nothing,
            "Anna's iPad", { { "canPublish", false } } },
        { "granted viewer: its microphone only", "Anna's iPad", std::nullopt, 6, PublishRight::microphone,
            "Anna's iPad",
            { { "canPublish", true }, { "canPublishSources", nlohmann::json::array({ "microphone" }) } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string token = DevToken::mintAt(
            kNow, "mac-host-abc", "kovra-abc", "kovrakey", kSecret, c.hours, c.publish, c.name, c.metadata);
        const auto p = parts(token);
        ASSERT_EQ(p.size(), 3u);
        for (const std::string& part : p)
            EXPECT_EQ(part.find_first_of("+/="), std::string::npos) << "base64url without padding";
        EXPECT_EQ(decode(p[0]), R"({"alg":"HS256","typ":"JWT"})");
        const auto claims = nlohmann::json::parse(decode(p[1]));
        EXPECT_EQ(claims["iss"], "kovrakey");
        EXPECT_EQ(claims["sub"], "mac-host-abc");
        EXPECT_EQ(claims["name"], c.expectedName);
        EXPECT_EQ(claims["nbf"], kNow - 10);
        EXPECT_EQ(claims["exp"], kNow + c.hours * 3600);
        nlohmann::json video { { "room", "kovra-abc" }, { "roomJoin", true }, { "canSubscribe", true },
            { "canPublishData", true } };
        video.update(c.publishClaims);
        EXPECT_EQ(claims["video"], video);
        EXPECT_EQ(claims.contains("metadata"), c.metadata.has_value());
        if (c.metadata) {
            EXPECT_EQ(claims["metadata"], *c.metadata);
        }
    }
}

// The local media server is the token's only reader: what it accepts is what counts.
TEST(DevToken, MediaServerAcceptsJoinAndAdminTokensOnlyWhereTheyApply)
{
    const server::KeySet keys { { "kovrakey", kSecret } };
    const std::string join
        = DevToken::mintAt(kNow, "lan-viewer", "kovra-abc", "kovrakey", kSecret, 6, PublishRight::nothing);
    const std::string admin = DevToken::mintAdminAt(kNow, "kovra-abc", "kovrakey", kSecret, 5);
    struct Case {
        const char* what;
        std::string token;
        std::int64_t at;
        server::TokenError error;
    };
    const Case cases[] = {
        { "join token inside its window", join, kNow, server::TokenError::None },
        { "nbf leaves ten seconds for clock skew", join, kNow - 10, server::TokenError::None },
        { "before nbf", join, kNow - 11, server::TokenError::NotYetValid },
        { "at exp", join, kNow + 6 * 3600, server::TokenError::Expired },
        { "admin token inside its five minutes", admin, kNow + 299, server::TokenError::None },
        { "admin token after five minutes", admin, kNow + 300, server::TokenError::Expired },
        { "signed with another secret",
            DevToken::mintAt(kNow, "x", "kovra-abc", "kovrakey", kSecret + "x", 1, PublishRight::anything),
            kNow, server::TokenError::BadSignature },
        { "unknown API key",
            DevToken::mintAt(kNow, "x", "kovra-abc", "otherkey", kSecret, 1, PublishRight::anything), kNow,
            server::TokenError::UnknownKey },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(server::verifyAccessToken(c.token, keys, c.at).error, c.error);
    }

    const auto joinCheck = server::verifyAccessToken(join, keys, kNow);
    EXPECT_TRUE(server::decideJoinAdmission(joinCheck).admitted());
    EXPECT_FALSE(joinCheck.claims.video.canPublish);
    EXPECT_FALSE(
        server::decideAdminAdmission(joinCheck, "kovra-abc", server::AdminAction::Remove).admitted());
    // A microphone token reads as a publish right limited to the microphone source (2).
    const auto micCheck = server::verifyAccessToken(
        DevToken::mintAt(kNow, "lan-viewer", "kovra-abc", "kovrakey", kSecret, 6, PublishRight::microphone),
        keys, kNow);
    EXPECT_TRUE(micCheck.claims.video.canPublish);
    EXPECT_EQ(micCheck.claims.video.canPublishSources, std::vector<int> { 2 });

    const auto adminCheck = server::verifyAccessToken(admin, keys, kNow);
    for (const auto action :
        { server::AdminAction::List, server::AdminAction::Update, server::AdminAction::Remove }) {
        EXPECT_TRUE(server::decideAdminAdmission(adminCheck, "kovra-abc", action).admitted());
        EXPECT_FALSE(server::decideAdminAdmission(adminCheck, "kovra-other", action).admitted());
    }
    EXPECT_FALSE(server::decideJoinAdmission(adminCheck).admitted()) << "an admin token is no join token";
}

} // namespace
