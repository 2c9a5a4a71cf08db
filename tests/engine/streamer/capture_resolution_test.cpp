#include "engine/streamer/capture_resolution.h"

#include <gtest/gtest.h>

using kovra::CaptureResolution::Fit;
using kovra::CaptureResolution::fitLongEdge;

TEST(CaptureResolution, FitsOnlyWhenEveryViewerReportedAndASmallerTierCovers)
{
    const struct {
        std::vector<int64_t> needs;
        int count;
        int64_t native;
        Fit expected;
    } cases[] = {
        { { 1600 }, 1, 5120, { 1920, "fit 1920 (largest viewer shows 1600 px; 1 of 1 reported)" } },
        { { 2000, 0 }, 2, 5120, { 0, "native (1 of 2 viewers reported a size)" } },
        { { 2600 }, 1, 2880, { 0, "native (largest viewer shows 2600 px)" } },
        { { 3000 }, 1, 2880, { 0, "native (largest viewer shows 3000 px, display is 2880 px)" } },
        { { 4000 }, 1, 0, { 0, "native (largest viewer shows 4000 px)" } },
        { { 1920 }, 1, 3024, { 1920, "fit 1920 (largest viewer shows 1920 px; 1 of 1 reported)" } },
        { { 1921 }, 1, 3024, { 2560, "fit 2560 (largest viewer shows 1921 px; 1 of 1 reported)" } },
        { { 1000, 1000 }, 0, 3024, { 0, "native (no viewers)" } },
        { { 800, 1200, 900 }, 2, 0, { 1920, "fit 1920 (largest viewer shows 1200 px; 3 of 2 reported)" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(fitLongEdge(c.needs, c.count, c.native), c.expected) << c.expected.reason;
}
