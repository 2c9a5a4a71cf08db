// The account identity item: its JSON form, the carry-over from the product's older service name,
// and the in-memory store of a build without a valid signature.
#include "app/account/account_keychain.h"
#include "app/shell/diag_log.h"
#include "session_fixture.h"

#include <gtest/gtest.h>

namespace kovra::account {
namespace {

int ringLinesWith(const std::string& text)
{
    int n = 0;
    for (const auto& line : DiagLog::shared().lines())
        n += line.find(text) != std::string::npos;
    return n;
}

TEST(AccountIdentity, JsonForm)
{
    struct Row {
        const char* json;
        bool decodes;
    };
    const Row rows[] = {
        { R"({"email":"a@x.org","name":"A","token":"t","exp":1.5})", true },
        { R"({"exp":2,"token":"t","name":"","email":"a@x.org","extra":1})", true }, // any order, integer exp
        { R"({"email":"a@x.org","token":"t","exp":1})", false }, // no name
        { R"({"email":"a@x.org","name":"A","token":5,"exp":1})", false },
        { R"({"email":"a@x.org","name":"A","token":"t","exp":"1"})", false },
        { R"(["email"])", false },
        { "not json", false },
    };
    for (const auto& row : rows)
        EXPECT_EQ(AccountIdentity::fromJson(row.json).has_value(), row.decodes) << row.json;
    const AccountIdentity identity { "a@x.org", "A", "t", 1800000000.25 };
    EXPECT_EQ(AccountIdentity::fromJson(identity.toJson()), identity);
}

TEST(AccountKeychain, TheOlderServicesItemIsCarriedOverOnce)
{
    const std::string older = AccountIdentity { "old@x.org", "Old", "t-old", kNow + 3600 }.toJson();
    const std::string current = AccountIdentity { "new@x.org", "New", "t-new", kNow + 3600 }.toJson();
    struct Row {
        const char* name;
        bool olderThere, currentThere;
        bool corruptTheCarry; // the current service's read-back differs
        std::optional<std::string> got;
        bool olderLeft;
        int lines; // the "did not land" line
    };
    const Row rows[] = {
        { "only the older item", true, false, false, older, false, 0 },
        { "both: the older one wins", true, true, false, older, false, 0 },
        { "only the current item", false, true, false, current, false, 0 },
        { "the carry does not land", true, false, true, "garbled", true, 1 },
    };
    for (const auto& row : rows) {
        SessionFixture f;
        if (row.olderThere)
            f.keyring->put(AccountKeychain::kOlderService, "identity", older, {});
        if (row.currentThere)
            f.keyring->put(AccountKeychain::kService, "identity", current, {});
        if (row.corruptTheCarry)
            f.keyring->corruptNextPut("garbled");
        const int before = ringLinesWith("did not land under the current service");
        EXPECT_EQ(AccountKeychain::get("identity"), row.got) << row.name;
        EXPECT_EQ(f.keyring->peek(AccountKeychain::kOlderService, "identity").has_value(), row.olderLeft)
            << row.name;
        // Once per launch: a second operation carries nothing again.
        AccountKeychain::get("identity");
        EXPECT_EQ(ringLinesWith("did not land under the current service") - before, row.lines) << row.name;
    }

    // An older item the keyring would not give (locked) is carried at a later operation.
    SessionFixture f;
    f.keyring->put(AccountKeychain::kOlderService, "identity", older, {});
    f.keyring->setLocked(true);
    EXPECT_FALSE(AccountKeychain::getAnswered("identity").answered);
    f.keyring->setLocked(false);
    EXPECT_EQ(AccountKeychain::get("identity"), older);
    EXPECT_FALSE(f.keyring->peek(AccountKeychain::kOlderService, "identity"));

    // Deleting a missing item leaves nothing and raises nothing.
    AccountKeychain::set("other", std::nullopt);
    EXPECT_TRUE(AccountKeychain::getAnswered("other").answered);
    EXPECT_FALSE(AccountKeychain::get("other"));
}

TEST(AccountKeychain, AnUnsignedBuildKeepsItInMemoryAndSaysSoOnce)
{
    SessionFixture f(true);
    const int before = ringLinesWith("keeping the account token in memory for this process");
    EXPECT_TRUE(AccountKeychain::getAnswered("identity").answered);
    f.keyring->setLocked(true); // no keyring is asked at all
    AccountKeychain::set("identity", "in-memory");
    EXPECT_EQ(AccountKeychain::get("identity"), "in-memory");
    EXPECT_TRUE(AccountKeychain::getAnswered("identity").answered);
    AccountKeychain::set("identity", std::nullopt);
    EXPECT_FALSE(AccountKeychain::get("identity"));
    EXPECT_EQ(f.keyring->calls(), 0);
    EXPECT_EQ(ringLinesWith("keeping the account token in memory for this process") - before, 1);
}

} // namespace
} // namespace kovra::account
