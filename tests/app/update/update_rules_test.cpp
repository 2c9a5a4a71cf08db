// The updater's pure rules: the feed record, versions, the install location, the feed identity
// line and the unsigned-copy notice's once-per-copy rule.
#include "app/update/appcast.h"
#include "app/update/install_location.h"
#include "app/update/unsigned_build_notice.h"
#include "app/update/update_feed_identity.h"

#include <gtest/gtest.h>

namespace kovra::update {
namespace {

const std::string kDigest(64, 'a');

TEST(AppcastRecord, ReadsTheFeedKeysAsTheFeedGivesThem)
{
    struct Case {
        const char* label;
        std::string body;
        bool allowPlain;
        bool kept;
        std::int64_t build = 0;
    };
    const std::string upper(64, 'A');
    const std::vector<Case> cases = {
        { "build as a string",
            R"({"version":"1.5.40","build":"212","url":"https://x.example/a.zip","sha256":")" + kDigest
                + "\"}",
            false, true, 212 },
        { "build as a word",
            R"({"version":"1","build":"twelve","url":"https://x.example/a.zip","sha256":")" + kDigest + "\"}",
            false, true, 0 },
        { "build missing", R"({"version":"1","url":"https://x.example/a.zip","sha256":")" + kDigest + "\"}",
            false, true, 0 },
        { "upper-case digest",
            R"({"version":"1","build":3,"url":"https://x.example/a.zip","sha256":")" + upper + "\"}", false,
            true, 3 },
        { "63-character digest",
            R"({"version":"1","url":"https://x.example/a.zip","sha256":")" + kDigest.substr(1) + "\"}", false,
            false },
        { "http url", R"({"version":"1","url":"http://x.example/a.zip","sha256":")" + kDigest + "\"}", false,
            false },
        { "http url on a plain test feed",
            R"({"version":"1","url":"http://127.0.0.1:9/a.zip","sha256":")" + kDigest + "\"}", true, true },
        { "empty version", R"({"version":" ","url":"https://x.example/a.zip","sha256":")" + kDigest + "\"}",
            false, false },
        { "no version", R"({"url":"https://x.example/a.zip","sha256":")" + kDigest + "\"}", false, false },
        { "not an object", R"([1,2])", false, false },
        { "not JSON", "<html>", false, false },
    };
    for (const auto& c : cases) {
        const auto record = parseAppcast(QByteArray::fromStdString(c.body), c.allowPlain);
        EXPECT_EQ(record.has_value(), c.kept) << c.label;
        if (record && c.kept) {
            EXPECT_EQ(record->build, c.build) << c.label;
            EXPECT_EQ(record->sha256, kDigest) << c.label;
        }
    }
}

TEST(AppcastRecord, KeepsOptionalKeysOnlyInTheirForm)
{
    const auto record = parseAppcast(
        QByteArray::fromStdString(R"({"version":"2","url":"https://x.example/a.zip","sha256":")" + kDigest
            + R"(","notes":"","notes_url":"http://x.example/n","min_macos":"","critical":"yes"})"),
        false);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->notes);
    EXPECT_FALSE(record->notesURL);
    ASSERT_TRUE(record->minMacOS);
    EXPECT_EQ(*record->minMacOS, "");
    EXPECT_FALSE(record->critical);
}

TEST(UpdateVersions, CompareDottedPieces)
{
    struct Case {
        const char* a;
        const char* b;
        int want;
    };
    const Case cases[] = { { "1.10", "1.9", 1 }, { "2.0", "2", 0 }, { "2", "2.0.0", 0 }, { "1.2b", "1.0", 0 },
        { "1.5", "1.6", -1 }, { "+3", "3", 0 }, { "0.2.1", "0.2", 1 } };
    for (const auto& c : cases)
        EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_TRUE(osAtLeast("12", "12"));
    EXPECT_TRUE(osAtLeast("11.2", "12"));
    EXPECT_FALSE(osAtLeast("13", "12"));
    EXPECT_FALSE(osAtLeast("12.1", "12"));
}

TEST(UpdateInstallLocation, OnlyUnderLocalOptOrAWritableOpt)
{
    struct Case {
        const char* label;
        InstallFacts facts;
        bool want;
    };
    const std::string home = "/home/ana";
    const std::vector<Case> cases = {
        { "~/.local/opt", { home + "/.local/opt/kovra-desktop", home, true, false }, true },
        { "deeper under ~/.local/opt", { home + "/.local/opt/apps/kovra-desktop", home, true, false }, true },
        { "/opt, writable", { "/opt/kovra-desktop", home, true, false }, true },
        { "/opt, not writable", { "/opt/kovra-desktop", home, false, false }, false },
        { "/opt itself", { "/opt/", home, true, false }, false },
        { "~/.local/opt itself", { home + "/.local/opt/", home, true, false }, false },
        { "a package's /usr", { "/usr", home, true, false }, false },
        { "a build folder", { home + "/src/kovra/build/programs", home, true, false }, false },
        { "inside another install", { home + "/.local/opt/other/kovra-desktop", home, true, true }, false },
        { "letter case differs", { "/OPT/kovra-desktop", home, true, false }, false },
        { "another home's", { "/home/bob/.local/opt/kovra-desktop", home, true, false }, false },
        { "relative", { "opt/kovra-desktop", home, true, false }, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(installsInPlace(c.facts), c.want) << c.label;
}

TEST(UpdateFeedIdentityLine, OnlyForTheNewIdentifier)
{
    const std::string line = "This computer is on the new Kovra; updates resume with the next release";
    EXPECT_EQ(UpdateFeedIdentity::statusLine("com.ostrel.kovradesktop", std::nullopt), line);
    EXPECT_EQ(UpdateFeedIdentity::statusLine("com.ostrel.kovradesktop", "com.morvith.kovramymac"), line);
    EXPECT_EQ(
        UpdateFeedIdentity::statusLine("com.ostrel.kovradesktop", "com.ostrel.kovradesktop"), std::nullopt);
    EXPECT_EQ(UpdateFeedIdentity::statusLine("com.morvith.kovramymac", std::nullopt), std::nullopt);
    EXPECT_EQ(UpdateFeedIdentity::statusLine(std::nullopt, "x"), std::nullopt);
}

TEST(UnsignedNoticeRule, OncePerCopyPathAndForcingKeepsTheFlag)
{
    std::set<std::string> shown;
    EXPECT_TRUE(UnsignedBuildNotice::speaks(shown, "/a", false));
    EXPECT_FALSE(UnsignedBuildNotice::speaks(shown, "/a", false));
    EXPECT_TRUE(UnsignedBuildNotice::speaks(shown, "/b", false));
    EXPECT_TRUE(UnsignedBuildNotice::speaks(shown, "/c", true));
    EXPECT_TRUE(UnsignedBuildNotice::speaks(shown, "/c", false)); // forcing did not set it
    EXPECT_EQ(UnsignedBuildNotice::flagKey("/home/ana/Desktop/kovra", "/home/ana"),
        "unsignedBuildNoticeShown_v1:~/Desktop/kovra");
    EXPECT_EQ(UnsignedBuildNotice::flagKey("/home/anabel/kovra", "/home/ana"),
        "unsignedBuildNoticeShown_v1:/home/anabel/kovra");
}

} // namespace
} // namespace kovra::update
