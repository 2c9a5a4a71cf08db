#include "engine/streamer/bench_knobs.h"

#include <gtest/gtest.h>

using namespace kovra;

TEST(BenchKnobs, ShowsOnlyShortPlainValuesOfWatchedNamesInListOrder)
{
    EXPECT_EQ(BenchKnobs::watched().size(), 39u);
    const struct {
        Environment env;
        std::string line;
    } cases[] = {
        { {}, "bench knobs: none (stock behavior)" },
        { { { "KOVRA_ENC_DRAIN", "1" } }, "bench knobs ACTIVE (1): KOVRA_ENC_DRAIN=1" },
        { { { "KOVRA_CODEC", std::string(24, 'a') } },
            "bench knobs ACTIVE (1): KOVRA_CODEC=" + std::string(24, 'a') },
        { { { "KOVRA_CODEC", std::string(25, 'a') } }, "bench knobs ACTIVE (1): KOVRA_CODEC=<set>" },
        { { { "KOVRA_CODEC", "a+b" } }, "bench knobs ACTIVE (1): KOVRA_CODEC=<set>" },
        { { { "KOVRA_CODEC", "a=b" } }, "bench knobs ACTIVE (1): KOVRA_CODEC=<set>" },
        { { { "KOVRA_TUNNEL_ENABLED", "1" }, { "KOVRA_ENC_PROBE", "x.y-z_1" } },
            "bench knobs ACTIVE (2): KOVRA_ENC_PROBE=x.y-z_1 KOVRA_TUNNEL_ENABLED=1" },
        { { { "kovra_codec", "h264" }, { "KOVRA_CODECS", "h264" } }, "bench knobs: none (stock behavior)" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(BenchKnobs::banner(c.env), c.line);
}

TEST(BenchKnobs, SelfTestPassesAndTheBannerIsWrittenOncePerProcess)
{
    EXPECT_EQ(BenchKnobs::selftest(), 0); // ends with the once-flag set
    EXPECT_FALSE(BenchKnobs::bannerOnce().has_value());
}
