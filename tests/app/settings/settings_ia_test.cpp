// The settings window's organisation, search, build label and small parsers: the panes and their
// blocks, retired pane ids, the search over every block's words, the presence tag parser, the
// keys-that-stay split and the build information's words.
#include "app/settings/blocks/account_blocks.h"
#include "app/settings/build_info.h"
#include "app/shell/platform_words.h"
#include "app/settings/settings_bindings.h"
#include "app/settings/settings_ia.h"
#include "app/settings/shell/settings_search.h"
#include "app/settings/shell/settings_view.h"

#include <gtest/gtest.h>

#include <map>

namespace kovra::settings {
namespace {

QString paneFor(const char* id)
{
    return SettingsSection::resolve(QString::fromUtf8(id), SettingsSection::byTask()).idString();
}

TEST(SettingsIA, ResolvesCurrentRetiredAndUnknownPaneIds)
{
    const std::map<std::string, std::string> cases { { "this-mac", "connect" },
        { "other-devices", "picture" }, { "tarnwell", "windows" }, { "remote-access", "access" },
        { "help", "help" }, { "usage", "usage" }, { "Connect", "account" }, { "", "account" },
        { "nowhere", "account" }, { "connect", "connect" } };
    for (const auto& [asked, shown] : cases)
        EXPECT_EQ(paneFor(asked.c_str()).toStdString(), shown) << asked;
    EXPECT_EQ(SettingsSection::resolve("help", SettingsSection::byTask()).titleString(), "Updates & Help");
    EXPECT_EQ(SettingsSection::resolve("usage", SettingsSection::byTask()).titleString(), "Your usage");
    EXPECT_EQ(settingsIAFromRaw("e"), SettingsIA::searchFirst);
    EXPECT_EQ(settingsIAFromRaw("anything"), SettingsIA::searchFirst);
}

TEST(SettingsIA, EveryBlockBelongsToExactlyOnePaneAndNamesItself)
{
    ASSERT_EQ(allSettingsBlocks().size(), std::size_t(kSettingsBlockCount));
    for (const SettingsBlock block : allSettingsBlocks()) {
        int panes = 0;
        for (const SettingsSection& pane : SettingsSection::byTask())
            panes += int(std::count(pane.blocks.begin(), pane.blocks.end(), block));
        EXPECT_EQ(panes, 1) << rawValue(block);
        EXPECT_EQ(settingsBlockFromRaw(rawValue(block)), block);
        EXPECT_FALSE(keywords(block).empty());
        EXPECT_FALSE(rowLabels(block).empty());
    }
    EXPECT_EQ(settingsBlockFromRaw("kovraLock"), SettingsBlock::kovraLock);
    EXPECT_EQ(settingsBlockFromRaw("lock"), std::nullopt);
    EXPECT_EQ(SettingsSection::byTask().front().id, "account");
    EXPECT_EQ(SettingsSection::byTask().size(), 8u);
}

std::vector<std::string> found(const QString& query)
{
    std::vector<std::string> out;
    for (const auto& hit : settingsSearch(query, SettingsSection::byTask()))
        out.push_back(std::string(hit.pane->id) + "/" + std::string(rawValue(hit.block)));
    return out;
}

TEST(SettingsSearch, FindsBlocksByTheirWordsPaneByPane)
{
    EXPECT_EQ(found("vpn"), std::vector<std::string> { "connect/anywhere" });
    // Capitals, and spaces or tabs around the word, find the same blocks.
    EXPECT_EQ(found(" \tVPN \t"), found("vpn"));
    EXPECT_EQ(found("Bitrate"), std::vector<std::string> { "picture/streamQuality" });
    // Two words match only terms holding both side by side, in that order.
    EXPECT_EQ(found("sign out"), std::vector<std::string> { "account/account" });
    EXPECT_TRUE(found("out sign").empty());
    // Results come pane by pane, then in the blocks' order.
    const auto tunnel = found("tunnel");
    EXPECT_EQ(tunnel, (std::vector<std::string> { "connect/anywhere", "access/remoteTunnels" }));
    // A visible row label finds its block.
    EXPECT_EQ(found("Allow same\u2011Wi\u2011Fi"), std::vector<std::string> { "connect/hostConnection" });
    EXPECT_TRUE(found("zebra").empty());
    EXPECT_FALSE(isSearching("  \t "));
    EXPECT_TRUE(isSearching(" a "));
    EXPECT_EQ(nothingMatches("  zebra "), QString::fromUtf8("Nothing matches \u201C  zebra \u201D."));
}

TEST(SettingsWords, BuildLabelAndBuildInformation)
{
    EXPECT_EQ(buildLabelFor("1.2", "345", ""), "v1.2 (345)");
    EXPECT_EQ(buildLabelFor("1.2", "345", "Dec 29, 2026 at 3pm"),
        QString::fromUtf8("v1.2 (345) \u00B7 Dec 29, 2026 at 3pm"));

    update::BundleInfo bundle { "com.ostrel.kovradesktop", "", "77", "kovra-desktop" };
    EXPECT_EQ(BuildInfo::versionFrom(bundle, "0.1.0"), "?") << "a bundle without a short version";
    EXPECT_EQ(BuildInfo::buildFrom(bundle, "dev"), "77");
    EXPECT_EQ(BuildInfo::versionFrom(std::nullopt, "0.1.0"), "0.1.0")
        << "no bundle information: the built-in one";
    EXPECT_EQ(BuildInfo::buildFrom(std::nullopt, ""), "?");

    const QDate day(2026, 12, 29);
    // The time as the person's locale writes it: 24-hour in most, am/pm where the locale says so.
    const QLocale before;
    for (const auto& [name, twentyFour] : { std::pair { "de_DE", true }, std::pair { "en_GB", true },
             std::pair { "en_US", false } }) {
        QLocale::setDefault(QLocale(QString::fromLatin1(name)));
        const QString afternoon = BuildInfo::shippedText(QDateTime(day, QTime(15, 0))).section(" at ", 1);
        EXPECT_EQ(afternoon, clockText(QTime(15, 0), QLocale(QString::fromLatin1(name)))) << name;
        EXPECT_EQ(afternoon.startsWith(QLatin1String("15")), twentyFour) << qPrintable(afternoon);
        EXPECT_EQ(BuildInfo::shippedText(QDateTime(day, QTime(0, 5))).section(" at ", 1).startsWith(
                      QLatin1String("00")),
            twentyFour)
            << name;
    }
    QLocale::setDefault(before);
    EXPECT_TRUE(BuildInfo::shippedText(QDateTime()).isEmpty());
}

TEST(SettingsWords, PresenceTagsParseAsStrictDecimals)
{
    const std::map<std::string, std::optional<long long>> cases { { "0", 0 }, { "2", 2 }, { "+1", 1 },
        { "-1", -1 }, { "", std::nullopt }, { "+", std::nullopt }, { "-", std::nullopt },
        { "1a", std::nullopt }, { " 1", std::nullopt }, { "+-1", std::nullopt },
        { "99999999999999999999", std::nullopt } };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(PresenceBlock::parseTag(text), value) << text;
    ASSERT_EQ(PresenceBlock::options().size(), 3u);
    EXPECT_EQ(PresenceBlock::options()[0].title, "Dock and menu bar");
    EXPECT_EQ(PresenceBlock::options()[1].title, "Dock only");
    EXPECT_EQ(PresenceBlock::options()[2].title, "Menu bar only");
}

TEST(SettingsWords, KeysThatStaySplitAtCommasAndTrim)
{
    EXPECT_EQ(keysThatStayRows(" 40:262144 ,, \t 9:1048576\t,"),
        (std::vector<std::string> { "40:262144", "9:1048576" }));
    EXPECT_TRUE(keysThatStayRows(" , \t ,").empty());
}

} // namespace
} // namespace kovra::settings
