#include "parlane/support/ttl_dictionary.h"

#include <gtest/gtest.h>

#include <string>

using namespace parlane;

TEST(TTLDictionaryTest, EntriesExpireAfterTheirLifetime)
{
    double now = 1000.0;
    TTLDictionary<std::string, uint32_t> dictionary(30.0, [&] { return now; });
    dictionary.set("a", 1u);
    now += 30.0;
    EXPECT_EQ(dictionary.get("a"), 1u);
    now += 0.001;
    EXPECT_EQ(dictionary.get("a"), std::nullopt);
    EXPECT_EQ(dictionary.storedCount(), 0u); // removed by that lookup

    dictionary.set("b", 2u);
    dictionary.set("b", std::nullopt);
    EXPECT_EQ(dictionary.get("b"), std::nullopt);

    // A set more than 15 s after the last sweep drops expired entries it never looked up.
    dictionary.set("c", 3u);
    now += 31.0;
    dictionary.set("d", 4u);
    EXPECT_EQ(dictionary.storedCount(), 1u);
}
