#include "app/account/ostrel_person.h"

#include <QByteArray>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kovra::account {
namespace {

using OstrelPerson::Verdict;
using O = std::optional<std::string>;

std::string b64url(const std::string& text)
{
    return QByteArray::fromStdString(text)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

std::string token(const nlohmann::json& claims, bool withHeader = false)
{
    const std::string body = b64url(claims.dump()) + ".c2lnbmF0dXJl";
    return withHeader ? b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + body : body;
}

std::optional<std::vector<std::string>> list(std::initializer_list<std::string> addresses)
{
    return std::vector<std::string>(addresses);
}

const std::string A = "cid-AAAAAAAA";
const std::string B = "cid-BBBBBBBB";

TEST(OstrelPerson, TokenReaders)
{
    EXPECT_EQ(OstrelPerson::cid(token({ { "cid", A }, { "email", "a@x.org" } })), A);
    EXPECT_EQ(OstrelPerson::cid(token({ { "cid", A } }, true)), A);
    for (const std::string& bad : { token({ { "cid", "" } }), token({ { "cid", "x y" } }),
             std::string("not a token"), token({ { "cid", A }, { "pad", std::string(9000, 'p') } }),
             std::string("a.b.c.d"), token({ { "cid", 12345678 } }) })
        EXPECT_EQ(OstrelPerson::cid(bad), std::nullopt) << bad.substr(0, 40);
    const auto claims = OstrelPerson::claims(token({ { "exp", 1900000000 } }));
    ASSERT_TRUE(claims);
    EXPECT_EQ((*claims)["exp"].get<double>(), 1900000000.0);
}

TEST(OstrelPerson, ComparisonTable)
{
    const auto tokenA = token({ { "cid", A } });
    const auto tokenB = token({ { "cid", B } });
    const auto nobody = token({ { "email", "a@x.org" } });
    using L = std::optional<std::vector<std::string>>;
    struct Row {
        const char* name;
        O previousCid, previousEmail;
        std::string handed;
        O handedEmail;
        L doorways;
        Verdict verdict;
    };
    const Row rows[] = {
        { "same id, other address", A, "old@x.org", tokenA, "new@x.org", L(), Verdict::same },
        { "other id, same address", A, "a@x.org", tokenB, "a@x.org", L(), Verdict::different },
        { "other id, list holds the address", A, "a@x.org", tokenB, "a@x.org", list({ "a@x.org" }),
            Verdict::different },
        { "nothing remembered", O(), O(), nobody, O(), L(), Verdict::same },
        { "address equal after normalising", O(), "  A@X.org \n", nobody, "a@x.ORG", L(), Verdict::same },
        { "addresses differ, no list", O(), "a@x.org", nobody, "b@x.org", L(), Verdict::unknown },
        { "list holds it in other case", O(), "a@x.org", nobody, "b@x.org", list({ "b@x.org", "A@X.ORG" }),
            Verdict::same },
        { "list of others only", O(), "a@x.org", nobody, "b@x.org", list({ "b@x.org" }), Verdict::different },
        { "empty list", O(), "a@x.org", nobody, "b@x.org", list({}), Verdict::different },
        { "remembered id, token names nobody", A, "a@x.org", nobody, "a@x.org", list({ "a@x.org" }),
            Verdict::unknown },
    };
    for (const Row& row : rows)
        EXPECT_EQ(OstrelPerson::compare(
                      row.previousCid, row.previousEmail, row.handed, row.handedEmail, row.doorways),
            row.verdict)
            << row.name;
}

TEST(OstrelPerson, ServiceVerdictSettlingAndDoorways)
{
    using J = nlohmann::json;
    using V = std::optional<Verdict>;
    struct HubRow {
        int status;
        std::optional<J> body;
        V verdict;
    };
    const HubRow hubRows[] = {
        { 409, J { { "reason", "different_person" }, { "same_person", false } }, Verdict::different },
        { 200, J { { "same_person", true }, { "account_token", "t" } }, Verdict::same },
        { 200, J { { "account_token", "t" } }, V() },
        { 409, J { { "reason", "something_else" } }, V() },
        { 200, J { { "same_person", "true" } }, V() },
        { 200, J { { "same_person", 1 } }, V() },
        { 200, J { { "same_person", false } }, V() },
        { 200, J::parse(R"({"same_person":true})"), Verdict::same },
        { 500, J { { "same_person", true } }, V() },
        { 200, std::nullopt, V() },
    };
    for (const auto& row : hubRows)
        EXPECT_EQ(OstrelPerson::hubVerdict(row.status, row.body), row.verdict)
            << row.status << " " << (row.body ? row.body->dump() : "none");

    EXPECT_EQ(OstrelPerson::settle(Verdict::different, Verdict::same, true), Verdict::different);
    EXPECT_EQ(OstrelPerson::settle(Verdict::same, Verdict::unknown, true), Verdict::unknown);
    EXPECT_EQ(OstrelPerson::settle(Verdict::same, Verdict::unknown, false), Verdict::same);
    EXPECT_EQ(OstrelPerson::settle(std::nullopt, Verdict::unknown, false), std::nullopt);

    using L = std::optional<std::vector<std::string>>;
    struct DoorRow {
        const char* reply;
        L list;
    };
    const DoorRow doorRows[] = {
        { R"({"emails":[{"email":"a@x.org","verified_at":"2024-01-01"},{"email":"p@x.org","verified_at":null},)"
          R"({"email":"b@x.org","verified_at":"2024-02-01"}]})",
            list({ "a@x.org", "b@x.org" }) },
        { R"({"error":"unauthorized"})", L() },
        { R"({"emails":[{"email":"a@x.org","verified_at":true}]})", L() },
        { R"({"emails":[{"verified_at":"2024"}]})", L() },
        { R"({"emails":[]})", list({}) },
        { R"({"emails":[{"email":"a@x.org","verified_at":1760000000}]})", list({ "a@x.org" }) },
        { R"({"emails":[{"email":"no-at-sign","verified_at":1}]})", L() },
    };
    for (const auto& row : doorRows)
        EXPECT_EQ(OstrelPerson::parseDoorways(row.reply), row.list) << row.reply;

    EXPECT_TRUE(OstrelPerson::handoffFields(O(), "  ").empty());
    EXPECT_EQ(OstrelPerson::handoffFields(A, " A@X.Org "),
        (J { { "previous_cid", A }, { "previous_email", "a@x.org" } }));
    EXPECT_EQ(OstrelPerson::rememberedKey(A, "any@x.org"), "cid:" + A);
    EXPECT_EQ(OstrelPerson::rememberedKey(O(), " Mixed@X.org"), "mixed@x.org");
}

TEST(OstrelPerson, HoldOff)
{
    QTemporaryDir dir;
    const platform::Defaults scratch(std::filesystem::path(dir.path().toStdString()) / "scratch.ini");
    const double stamp = 1800000000;
    EXPECT_FALSE(OstrelPerson::isHeldOff("k", stamp, scratch));
    OstrelPerson::holdOff("k", stamp, scratch);
    EXPECT_TRUE(OstrelPerson::isHeldOff("k", stamp + 3600, scratch));
    EXPECT_FALSE(OstrelPerson::isHeldOff("k", stamp + 21601, scratch));
    EXPECT_FALSE(OstrelPerson::isHeldOff("k", stamp - 10, scratch)); // a stamp in the future
    EXPECT_FALSE(OstrelPerson::isHeldOff("other", stamp + 60, scratch));
    OstrelPerson::clearHoldOff("k", scratch);
    EXPECT_FALSE(OstrelPerson::isHeldOff("k", stamp + 60, scratch));
}

} // namespace
} // namespace kovra::account
