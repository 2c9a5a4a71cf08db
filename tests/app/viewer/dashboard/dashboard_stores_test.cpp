#include "app/viewer/dashboard/auto_start.h"
#include "app/viewer/dashboard/combined_tiles.h"
#include "support/temp_home.h"

#include <QDir>
#include <QRegularExpression>
#include <QStringList>
#include <gtest/gtest.h>

namespace kovra {
namespace {

class DashboardStoresTest : public ::testing::Test {
protected:
    DashboardStoresTest()
        : defaults(std::filesystem::path(QDir(home.path()).filePath("stores.ini").toStdString()))
    {
    }
    test::TempHome home;
    platform::Defaults defaults;
};

TEST_F(DashboardStoresTest, CombinedTilesAddRenameAndReload)
{
    CombinedTiles combos(defaults);
    EXPECT_FALSE(combos.add({ "a", "a" }, std::nullopt));
    EXPECT_FALSE(combos.add({ "a" }, std::nullopt));
    EXPECT_TRUE(combos.tiles().empty());

    const auto tile = combos.add({ "a", "b", "a" }, std::string(" Desk "));
    ASSERT_TRUE(tile);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^combo-[0-9a-f]{8}$"))
                    .match(QString::fromStdString(tile->id))
                    .hasMatch());
    EXPECT_EQ(tile->memberIds, (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(tile->name, " Desk "); // kept as passed

    const std::pair<std::optional<std::string>, std::optional<std::string>> renames[] = {
        { "  Studio pair \n", "Studio pair" },
        { "   ", std::nullopt },
        { std::nullopt, std::nullopt },
        { "<b>Mine</b>", "<b>Mine</b>" },
    };
    for (const auto& [given, stored] : renames) {
        combos.rename(tile->id, given);
        EXPECT_EQ(combos.tile(tile->id)->name, stored);
    }
    EXPECT_EQ(CombinedTiles(defaults).tiles(), combos.tiles());
}

TEST_F(DashboardStoresTest, CombinedTilesCopiesLeaveTheOriginal)
{
    CombinedTiles combos(defaults);
    const auto pair = *combos.add({ "a", "b" }, std::string("Pair"));
    EXPECT_FALSE(combos.copyAdding(pair.id, "a"));
    EXPECT_FALSE(combos.copyRemoving(pair.id, "c"));
    EXPECT_FALSE(combos.copyRemoving(pair.id, "a")); // one member would remain
    EXPECT_FALSE(combos.copyAdding("combo-ffffffff", "c"));
    const auto trio = combos.copyAdding(pair.id, "c");
    ASSERT_TRUE(trio);
    EXPECT_EQ(trio->memberIds, (std::vector<std::string> { "a", "b", "c" }));
    EXPECT_FALSE(trio->name);
    const auto without = combos.copyRemoving(trio->id, "b");
    ASSERT_TRUE(without);
    EXPECT_EQ(without->memberIds, (std::vector<std::string> { "a", "c" }));
    EXPECT_EQ(combos.tiles().size(), 3u);
    combos.remove(trio->id);
    EXPECT_EQ(combos.tiles().size(), 2u);
    EXPECT_EQ(combos.tiles()[0], pair);
}

TEST_F(DashboardStoresTest, PairMigrationRunsOnce)
{
    {
        CombinedTiles combos(defaults);
        combos.migrateAutoPairIfNeeded("mac", std::nullopt);
        combos.migrateAutoPairIfNeeded("mac", "pc");
        EXPECT_TRUE(combos.tiles().empty());
    }
    defaults.remove(CombinedTiles::migratedKey);
    {
        CombinedTiles combos(defaults);
        combos.add({ "x", "y" }, std::nullopt);
        combos.migrateAutoPairIfNeeded("mac", "pc");
        EXPECT_EQ(combos.tiles().size(), 1u);
    }
    defaults.remove(CombinedTiles::migratedKey);
    defaults.remove(CombinedTiles::key);
    CombinedTiles combos(defaults);
    combos.migrateAutoPairIfNeeded("mac", "pc");
    ASSERT_EQ(combos.tiles().size(), 1u);
    EXPECT_EQ(combos.tiles()[0].memberIds, (std::vector<std::string> { "mac", "pc" }));
}

TEST_F(DashboardStoresTest, CombinedTilesUnreadableStoredListLoadsEmpty)
{
    const char* stored[] = {
        R"([{"id":"combo-00000000","name":"x"}])",
        R"({"id":"combo-00000000"})",
        R"([{"id":"combo-00000000","memberIds":["a",2]}])",
        "not json",
    };
    for (const char* text : stored) {
        defaults.setData(CombinedTiles::key, QByteArray(text));
        EXPECT_TRUE(CombinedTiles(defaults).tiles().empty()) << text;
    }
    defaults.setData(CombinedTiles::key, QByteArray(R"([{"id":"combo-00000000","memberIds":["a","b"]}])"));
    ASSERT_EQ(CombinedTiles(defaults).tiles().size(), 1u);
    EXPECT_FALSE(CombinedTiles(defaults).tiles()[0].name);
}

TEST_F(DashboardStoresTest, AutoStartStoresSortedIds)
{
    AutoStart autoStart(defaults);
    autoStart.toggle("b");
    autoStart.toggle("a");
    EXPECT_EQ(defaults.value(AutoStart::key)->toStringList(), (QStringList { "a", "b" }));
    autoStart.toggle("c");
    autoStart.toggle("c");
    EXPECT_EQ(defaults.value(AutoStart::key)->toStringList(), (QStringList { "a", "b" }));
    EXPECT_EQ(AutoStart(defaults).deviceIds, (std::set<std::string> { "a", "b" }));
    autoStart.toggle("a");
    EXPECT_EQ(AutoStart(defaults).deviceIds, (std::set<std::string> { "b" }));
}

TEST_F(DashboardStoresTest, AutoStartKeepsOnlyDevicesOfTheRoster)
{
    AutoStart autoStart(defaults);
    autoStart.deviceIds = { "a", "gone" };
    autoStart.persist();
    int writes = 0;
    QObject::connect(&autoStart, &AutoStart::changed, [&] { ++writes; });
    EXPECT_EQ(autoStart.restrictTo({ "a", "b" }), (std::set<std::string> { "a" }));
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(AutoStart(defaults).deviceIds, (std::set<std::string> { "a" }));
    EXPECT_EQ(autoStart.restrictTo({ "a", "b" }), (std::set<std::string> { "a" }));
    EXPECT_EQ(writes, 1); // unchanged: nothing written
}

} // namespace
} // namespace kovra
