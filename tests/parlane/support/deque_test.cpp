#include "parlane/support/deque.h"

#include <gtest/gtest.h>

using namespace parlane;

TEST(DequeTest, GrowsByPowersOfTwoAndKeepsOrder)
{
    Deque<int> deque;
    EXPECT_EQ(deque.capacity(), 0u);
    for (int i = 1; i <= 5; ++i) {
        deque.append(i);
        EXPECT_EQ(deque.capacity(), i <= 4 ? 4u : 8u);
    }
    EXPECT_EQ(deque.popFirst(), 1);
    EXPECT_EQ(deque.popFirst(), 2);
    deque.prepend(0); // reuses the freed slot in front of the head
    EXPECT_EQ(deque.capacity(), 8u);
    std::vector<int> rest;
    while (auto value = deque.popFirst())
        rest.push_back(*value);
    EXPECT_EQ(rest, std::vector<int>({ 0, 3, 4, 5 }));
    EXPECT_TRUE(deque.isEmpty());
    EXPECT_EQ(deque.popFirst(), std::nullopt);

    // Wrapped contents survive a grow in order.
    Deque<int> wrapped;
    for (int i = 0; i < 4; ++i)
        wrapped.append(i);
    wrapped.popFirst();
    wrapped.append(4);
    wrapped.prepend(-1);
    std::vector<int> all;
    while (auto value = wrapped.popFirst())
        all.push_back(*value);
    EXPECT_EQ(all, std::vector<int>({ -1, 1, 2, 3, 4 }));
}
