#include "parlane/types/video_parameters.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace parlane;

TEST(DimensionsTest, PresetFamilyFollowsTheShape)
{
    struct Row {
        Dimensions size;
        bool is169;
    };
    const Row rows[] = {
        { { 1920, 1080 }, true },
        { { 1440, 1080 }, false },
        { { 1000, 1000 }, false },
        { { 2560, 1600 }, true },
        { { 1280, 800 }, true },
        { { 1512, 982 }, false },
        { { 1400, 900 }, true }, // 14/9: exactly halfway in exact arithmetic, nearer 16:9 in doubles
        { { 1080, 1920 }, true }, // portrait uses the larger side over the smaller
        { { 0, 0 }, false },
        { { 5, 0 }, false },
    };
    for (const auto& row : rows) {
        const auto& expected = row.is169 ? VideoParameters::presets169() : VideoParameters::presets43();
        EXPECT_EQ(&computeSuggestedPresets(row.size, false), &expected) << row.size.description();
        EXPECT_EQ(&computeSuggestedPresets(row.size, true), &VideoParameters::presetsScreenShare());
    }
}

TEST(DimensionsTest, SuggestedPresetComparesTheLargerSideWithPresetWidths)
{
    const auto& presets = VideoParameters::presets169();
    EXPECT_EQ(computeSuggestedPreset({ 1920, 1080 }, presets), VideoParameters::presetH1080_169().encoding());
    EXPECT_EQ(computeSuggestedPreset({ 1080, 1920 }, presets), VideoParameters::presetH1080_169().encoding());
    EXPECT_EQ(computeSuggestedPreset({ 4000, 2000 }, presets), VideoParameters::presetH2160_169().encoding());
    EXPECT_EQ(computeSuggestedPreset({ 1281, 720 }, presets), VideoParameters::presetH1080_169().encoding());
    EXPECT_EQ(computeSuggestedPreset({ 10, 10 }, presets), VideoParameters::presetH90_169().encoding());
    EXPECT_EQ(computeSuggestedPreset({ 1920, 1080 }, {}), std::nullopt);
    const auto encoding = *computeSuggestedPreset({ 1920, 1080 }, presets);
    EXPECT_EQ(encoding.maxBitrate(), 3'000'000);
    EXPECT_EQ(encoding.maxFps(), 30);
}

TEST(DimensionsTest, AspectFitRotationAndMeasures)
{
    struct Row {
        Dimensions size;
        int fit;
        Dimensions expected;
    };
    const Row rows[] = {
        { { 1280, 720 }, 640, { 640, 360 } },
        { { 720, 1280 }, 640, { 360, 640 } },
        { { 1920, 1080 }, 1000, { 1000, 562 } },
        { { 3, 7 }, 100, { 42, 100 } },
        { { 1000, 1000 }, 480, { 480, 480 } },
        { { 0, 0 }, 480, { 0, 0 } },
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.size.aspectFit(row.fit), row.expected) << row.size.description();
    }
    const Dimensions d(1280, 720);
    EXPECT_EQ(d.apply(180), d);
    EXPECT_EQ(d.apply(0), d);
    EXPECT_EQ(d.apply(90), Dimensions(720, 1280));
    EXPECT_EQ(d.apply(270), Dimensions(720, 1280));
    EXPECT_EQ(d.max(), 1280);
    EXPECT_EQ(Dimensions(720, 1280).max(), 1280);
    EXPECT_EQ(d.area(), 921'600);
    EXPECT_DOUBLE_EQ(Dimensions(720, 1280).aspectRatio(), 1280.0 / 720.0);
    EXPECT_EQ(d.description(), "Dimensions(1280x720)");
    EXPECT_EQ(Dimensions(1280, 720).hash(), d.hash());
    EXPECT_NE(Dimensions(1280, 720), Dimensions(720, 1280));
}

TEST(VideoEncodingTest, OrderIgnoresPrioritiesButEqualityDoesNot)
{
    EXPECT_LT(VideoEncoding(500'000, 30), VideoEncoding(600'000, 15));
    EXPECT_LT(VideoEncoding(500'000, 15), VideoEncoding(500'000, 30));
    const VideoEncoding plain(500'000, 30);
    const VideoEncoding prioritised(500'000, 30, Priority::high);
    EXPECT_FALSE(plain < prioritised);
    EXPECT_FALSE(prioritised < plain);
    EXPECT_NE(plain, prioritised);
    EXPECT_NE(plain.hash(), prioritised.hash());
    EXPECT_NE(
        VideoEncoding(1, 1, std::nullopt, Priority::low), VideoEncoding(1, 1, Priority::low, std::nullopt));
    EXPECT_EQ(VideoEncoding(1, 2, Priority::low), VideoEncoding(1, 2, Priority::low));
}

TEST(VideoParametersTest, OrderByAreaThenEncoding)
{
    const VideoParameters wide({ 640, 360 }, VideoEncoding(450'000, 20));
    const VideoParameters square({ 480, 480 }, VideoEncoding(100'000, 20));
    EXPECT_LT(square, wide); // same area 230,400: the encoding decides
    EXPECT_LT(VideoParameters({ 320, 180 }, VideoEncoding(9'000'000, 60)), wide);

    for (const auto* list : { &VideoParameters::presets169(), &VideoParameters::presets43(),
             &VideoParameters::presetsScreenShare() }) {
        auto sorted = *list;
        std::reverse(sorted.begin(), sorted.end());
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, *list);
    }
}

TEST(VideoParametersTest, DefaultSimulcastLayersFollowTheShape)
{
    const VideoEncoding e(3'000'000, 30);
    EXPECT_EQ(VideoParameters({ 1920, 1080 }, e).defaultSimulcastLayers(false),
        (std::vector { VideoParameters::presetH180_169(), VideoParameters::presetH360_169() }));
    EXPECT_EQ(VideoParameters({ 1440, 1080 }, e).defaultSimulcastLayers(false),
        (std::vector { VideoParameters::presetH180_43(), VideoParameters::presetH360_43() }));
    EXPECT_EQ(VideoParameters({ 1000, 1000 }, e).defaultSimulcastLayers(false),
        VideoParameters::defaultSimulcastPresets43());
}

TEST(VideoParametersTest, ScreenShareLayerHalvesSizeAndQuartersBitrateWithFloor)
{
    struct Row {
        VideoParameters source;
        Dimensions size;
        std::int64_t bitrate;
        std::int64_t fps;
    };
    const Row rows[] = {
        { VideoParameters::presetScreenShareH1080FPS30(), { 960, 540 }, 1'250'000, 30 },
        { VideoParameters::presetScreenShareH720FPS5(), { 640, 360 }, 200'000, 5 },
        { VideoParameters::presetScreenShareH360FPS3(), { 320, 180 }, 150'000, 3 },
        { VideoParameters({ 1366, 769 }, VideoEncoding(600'001, 15)), { 683, 384 }, 150'000, 15 },
        { VideoParameters({ 1366, 769 }, VideoEncoding(600'007, 15)), { 683, 384 }, 150'001, 15 },
    };
    for (const auto& row : rows) {
        const auto layers = row.source.defaultSimulcastLayers(true);
        ASSERT_EQ(layers.size(), 1u);
        EXPECT_EQ(layers[0].dimensions(), row.size);
        EXPECT_EQ(layers[0].encoding().maxBitrate(), row.bitrate);
        EXPECT_EQ(layers[0].encoding().maxFps(), row.fps);
        EXPECT_EQ(layers[0].encoding().bitratePriority(), std::nullopt);
    }
    const VideoParameters prioritised(
        { 1920, 1080 }, VideoEncoding(4'000'000, 30, Priority::high, Priority::low));
    const auto layer = prioritised.defaultScreenShareSimulcastLayers().at(0);
    EXPECT_EQ(layer.encoding().bitratePriority(), Priority::high);
    EXPECT_EQ(layer.encoding().networkPriority(), Priority::low);
}
