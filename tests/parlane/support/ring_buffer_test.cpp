#include "parlane/support/ring_buffer.h"

#include <gtest/gtest.h>

using namespace parlane;

TEST(RingBufferTest, ReadsInAgeOrderOnceFull)
{
    RingBuffer<float> ring(4);
    ring.write(std::vector<float>({ 1, 2, 3 }));
    EXPECT_EQ(ring.read(), std::nullopt);
    ring.write(4);
    EXPECT_EQ(ring.read(), std::vector<float>({ 1, 2, 3, 4 }));
    ring.write(5);
    EXPECT_EQ(ring.read(), std::vector<float>({ 2, 3, 4, 5 }));
}
