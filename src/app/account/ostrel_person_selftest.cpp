// The same-person rules' own checks, run by "--selftest-account-person" (table A of its cases).
#include "app/account/ostrel_person.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QUuid>

namespace kovra::account::OstrelPerson {
namespace {

constexpr const char* kMain = "main@example.com";
constexpr const char* kSecond = "second@example.com";
constexpr const char* kStranger = "stranger@example.com";
constexpr const char* kPending = "pending@example.com";
constexpr const char* kA = "cid-AAAAAAAA";
constexpr const char* kB = "cid-BBBBBBBB";

const char* name(Verdict verdict)
{
    switch (verdict) {
    case Verdict::same:
        return "same";
    case Verdict::different:
        return "different";
    case Verdict::unknown:
        return "unknown";
    }
    return "?";
}

} // namespace

std::string testToken(const nlohmann::json& claims)
{
    QByteArray text = QByteArray::fromStdString(claims.dump()).toBase64();
    text.replace('+', '-').replace('/', '_').replace("=", "");
    return text.toStdString() + ".TESTSIG";
}

std::vector<std::string> selftest()
{
    std::vector<std::string> failures;
    auto expect = [&](bool ok, const std::string& message) {
        if (!ok)
            failures.push_back(message);
    };
    auto verdict = [&](Verdict got, Verdict want, const std::string& message) {
        if (got != want)
            failures.push_back(message + " (got " + name(got) + ", want " + name(want) + ")");
    };
    using Opt = std::optional<std::string>;
    using List = std::optional<std::vector<std::string>>;
    const std::string tokenA = testToken({ { "email", kMain }, { "cid", kA } });
    const std::string tokenB = testToken({ { "email", kMain }, { "cid", kB } });
    const std::string tokenNobody = testToken({ { "email", kMain } });

    expect(cid(tokenA) == kA, "person id not read from a token");
    expect(!cid(testToken({ { "email", kMain }, { "cid", "" } })), "an empty person id was accepted");
    expect(!cid(testToken({ { "cid", kA }, { "pad", std::string(9000, 'x') } })),
        "an oversized token was decoded");
    const auto expClaims = claims(testToken({ { "exp", 1900000000 } }));
    expect(expClaims && expClaims->contains("exp") && expClaims->at("exp").is_number()
            && expClaims->at("exp").get<double>() == 1900000000.0,
        "a token's expiry claim was not read");
    expect(!cid(testToken({ { "cid", "x y" } })), "a malformed person id was accepted");
    expect(!cid("not a token"), "a non-token produced a person id");
    expect(cid("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." + tokenA) == kA,
        "person id not read from a three-part token");

    verdict(compare(Opt(kA), Opt(kSecond), tokenA, Opt(kMain), List()), Verdict::same,
        "two addresses of ONE person id were treated as two accounts");
    verdict(compare(Opt(kA), Opt(kMain), tokenB, Opt(kMain), List()), Verdict::different,
        "two person ids were treated as one account because the address matched");
    verdict(compare(Opt(kA), Opt(kMain), testToken({ { "cid", kB } }), Opt(kMain),
                List(std::vector<std::string> { kMain })),
        Verdict::different, "an address list overruled two different person ids");
    verdict(compare(Opt(), Opt(), tokenNobody, Opt(kMain), List()), Verdict::same,
        "nobody was signed in here, yet a sign-in was refused");
    verdict(compare(Opt(), Opt(" MaIn@Example.com "), tokenA, Opt(kMain), List()), Verdict::same,
        "the same doorway was treated as a different account");
    verdict(compare(Opt(), Opt(kSecond), tokenA, Opt(kMain), List()), Verdict::unknown,
        "a different address was decided without asking the hub");
    verdict(compare(Opt(), Opt(kSecond), tokenA, Opt(kMain),
                List(std::vector<std::string> { kMain, "SeCond@Example.com" })),
        Verdict::same, "a remembered address ON the person's account was treated as a different account");
    verdict(
        compare(Opt(), Opt(kStranger), tokenA, Opt(kMain), List(std::vector<std::string> { kMain, kSecond })),
        Verdict::different, "an address NOT on the person's account was accepted");
    verdict(compare(Opt(kA), Opt(), tokenNobody, Opt(kMain), List()), Verdict::unknown,
        "a remembered person was matched against a token that names nobody");
    verdict(compare(Opt(kA), Opt(kMain), tokenNobody, Opt(kMain), List()), Verdict::unknown,
        "a remembered person was matched on the address because the token named nobody");
    verdict(compare(Opt(kA), Opt(kMain), tokenNobody, Opt(kSecond),
                List(std::vector<std::string> { kMain, kSecond })),
        Verdict::unknown,
        "a remembered person was matched on an address list because the token named nobody");

    const nlohmann::json rows { { "emails",
        { { { "email", kMain }, { "verified_at", "2025-01-02T03:04:05Z" } },
            { { "email", kPending }, { "verified_at", nullptr } },
            { { "email", kSecond }, { "verified_at", "2025-06-07T08:09:10Z" } } } } };
    expect(parseDoorways(rows.dump()) == std::vector<std::string> { kMain, kSecond },
        "the hub's address list was not read as verified rows only");
    expect(
        !parseDoorways(R"({"error":"unauthorized"})"), "an unreadable address list read as an empty account");
    expect(!parseDoorways(R"({"emails":[{"email":"main@example.com","verified_at":true}]})"),
        "a malformed verified_at was read as verified");
    expect(!parseDoorways(R"({"emails":[{"verified_at":"2025-01-02"}]})"),
        "a row with no address was skipped instead of failing the read");
    expect(parseDoorways(R"({"emails":[]})") == std::vector<std::string> {},
        "CONTROL: an empty, well-formed list did not read as empty");
    expect(parseDoorways(R"({"emails":[{"email":"main@example.com","verified_at":1760000000}]})")
            == std::vector<std::string> { kMain },
        "a numeric verified_at was not read as verified");

    expect(
        handoffFields(Opt(), Opt("  ")).empty(), "a device that remembers nobody sent something to the hub");
    expect(handoffFields(Opt(kA), Opt(" MaIn@Example.com "))
            == nlohmann::json { { "previous_cid", kA }, { "previous_email", kMain } },
        "the remembered person was not sent as previous_cid and previous_email");
    expect(hubVerdict(409, nlohmann::json { { "reason", "different_person" }, { "same_person", false } })
            == Verdict::different,
        "the hub's 'different person' was not read");
    expect(hubVerdict(200, nlohmann::json { { "same_person", true }, { "account_token", "t" } })
            == Verdict::same,
        "the hub's 'same person' was not read");
    expect(!hubVerdict(200, nlohmann::json { { "account_token", "t" } }),
        "a hand-off with no verdict was read as one");
    expect(!hubVerdict(409, nlohmann::json { { "reason", "something_else" } }),
        "another 409 was read as a different person");
    expect(!hubVerdict(200, nlohmann::json { { "same_person", "true" } }),
        "a same_person that is not a real true was accepted");
    expect(!hubVerdict(200, nlohmann::json { { "same_person", 1 } }),
        "the number 1 was read as the hub saying 'same person'");
    expect(!hubVerdict(200, nlohmann::json { { "same_person", false } }),
        "a false same_person was read as a verdict on a 200");
    const auto control = nlohmann::json::parse(R"({"same_person":true})", nullptr, false);
    if (control.is_discarded())
        failures.emplace_back("the JSON control could not be decoded");
    else
        expect(hubVerdict(200, control) == Verdict::same,
            "CONTROL: a real JSON true was not read as the same person");

    // Hold-off in a scratch store of its own, removed afterwards.
    const QString scratch
        = QDir::temp().filePath(QStringLiteral("ostrel.person.selftest.%1.ini")
                                    .arg(QUuid::createUuid().toString(QUuid::WithoutBraces)));
    {
        const platform::Defaults store(scratch.toStdString());
        const double at = 1800000000;
        expect(!isHeldOff("k", at, store), "CONTROL: held off before anything was noted");
        holdOff("k", at, store);
        expect(isHeldOff("k", at + 3600, store), "not held off an hour after an undecided answer");
        expect(!isHeldOff("k", at + 21601, store), "still held off after six hours");
        expect(!isHeldOff("other", at + 60, store), "a hold-off for one person held another");
        clearHoldOff("k", store);
        expect(!isHeldOff("k", at + 60, store), "a cleared hold-off still held");
    }
    QFile::remove(scratch);

    expect(rememberedKey(Opt(kA), Opt(kSecond)) == "cid:cid-AAAAAAAA",
        "a mismatch is not remembered against the person id");
    expect(rememberedKey(Opt(), Opt(" SeCond@Example.com")) == kSecond,
        "a mismatch with no person id is not remembered against the address");
    return failures;
}

} // namespace kovra::account::OstrelPerson
