#include "parlane/support/ordered_dictionary.h"

#include <gtest/gtest.h>

#include <string>

using namespace parlane;

TEST(OrderedDictionaryTest, UpdatingAKeyKeepsItsPosition)
{
    OrderedDictionary<std::string, int> dictionary { { "b", 1 }, { "a", 2 } };
    EXPECT_EQ(dictionary.updateValue(3, "c"), std::nullopt);
    EXPECT_EQ(dictionary.updateValue(9, "b"), 1);
    EXPECT_EQ(dictionary.values(), std::vector<int>({ 9, 2, 3 }));
    ASSERT_NE(dictionary.find("a"), nullptr);
    EXPECT_EQ(*dictionary.find("a"), 2);
    EXPECT_EQ(dictionary.find("z"), nullptr);
}
