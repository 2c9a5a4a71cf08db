#include "parlane/support/map_table.h"

#include <gtest/gtest.h>

#include <string>

using namespace parlane;

TEST(MapTableTest, EntriesVanishWithTheirKeys)
{
    MapTable<int, std::string> table;
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(1); // equal value, different object
    table.setObject("first", first);
    table.setObject("second", second);
    EXPECT_EQ(table.count(), 2u);
    EXPECT_EQ(*table.object(first), "first");
    first.reset();
    EXPECT_EQ(table.count(), 1u);
    EXPECT_EQ(table.objectEnumerator(), std::vector<std::string>({ "second" }));
    table.removeObject(second);
    EXPECT_EQ(table.object(second), nullptr);
}
