// The cached roster: which account a cache belongs to (a table), its owner-only file and folder,
// and what an empty list, another account's file or an unreadable file do.
#include "app/shell/diag_log.h"
#include "app/viewer/model/roster_cache.h"
#include "platform/paths.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>

namespace {

using namespace kovra;
using namespace kovra::viewer;

ViewerDevice device(const std::string& id)
{
    ViewerDevice d;
    d.deviceId = id;
    d.name = "Mac " + id;
    d.platform = "mac";
    d.room = "kovra-" + id;
    d.lanIps = std::vector<std::string> { "192.168.1.7" };
    return d;
}

TEST(RosterCacheTest, WhoACacheBelongsTo)
{
    const AccountPerson withId { std::string("42"), "pat@example.org" };
    const AccountPerson emailOnly { std::nullopt, "pat@example.org" };
    struct Case {
        std::string stored;
        std::optional<AccountPerson> person;
        bool belongs;
    };
    const std::vector<Case> cases {
        { "cid:42", withId, true },
        { "cid:43", withId, false },
        { "pat@example.org", withId, true }, // written before the account had an id
        { "PAT@EXAMPLE.ORG", withId, true }, // lower-cased tag equals the e-mail as held
        { "PAT@EXAMPLE.ORG", AccountPerson { std::string("42"), "Pat@example.org" }, false },
        { "", withId, false },
        { "", std::nullopt, true },
        { "pat@example.org", std::nullopt, false },
        { "pat@example.org", emailOnly, true },
        { "PAT@example.org", emailOnly, false },
        { "cid:42", emailOnly, false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(RosterCache::belongs(c.stored, c.person), c.belongs)
            << "'" << c.stored << "' for " << (c.person ? RosterCache::accountTag(c.person) : "nobody");
}

TEST(RosterCacheTest, TheFileIsOwnerOnlyAndOtherAccountsCachesAreDeleted)
{
    kovra::test::TempHome home;
    std::optional<AccountPerson> person = AccountPerson { std::string("42"), "pat@example.org" };
    auto saved = RosterCache::signedInPerson();
    RosterCache::signedInPerson() = [&] { return person; };

    // A folder made earlier with loose permissions is tightened on use.
    const auto folder = platform::Paths::applicationSupport();
    ::chmod(folder.c_str(), 0755);
    RosterCache::save({});
    EXPECT_FALSE(std::filesystem::exists(folder / "device-roster.json")); // an empty list writes nothing
    RosterCache::save({ device("a"), device("b") });
    const auto path = *RosterCache::url();
    struct stat file {
    }, dir {};
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    ASSERT_EQ(::stat(folder.c_str(), &dir), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    std::ifstream in(path);
    const auto envelope = nlohmann::json::parse(in);
    EXPECT_EQ(envelope["account"], "cid:42");
    ASSERT_EQ(RosterCache::load(), (std::vector<ViewerDevice> { device("a"), device("b") }));

    // Another id: ignored, logged and deleted.
    person = AccountPerson { std::string("43"), "sam@example.org" };
    EXPECT_TRUE(RosterCache::load().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    const auto lines = DiagLog::shared().lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.ends_with("roster cache: written under a different account; ignored and cleared");
    }));

    // Unreadable files are no cache and stay where they are.
    for (const char* text :
        { "not json", R"({"account":"cid:43"})", R"({"account":"cid:43","devices":[{"id":1}]})" }) {
        std::ofstream(path) << text;
        EXPECT_TRUE(RosterCache::load().empty()) << text;
        EXPECT_TRUE(std::filesystem::exists(path)) << text;
    }
    RosterCache::clear();
    EXPECT_FALSE(std::filesystem::exists(path));
    RosterCache::signedInPerson() = saved;
}

} // namespace
