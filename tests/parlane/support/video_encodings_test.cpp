#include "parlane/support/utils.h"

#include <gtest/gtest.h>

using namespace parlane;
using kovra::webrtc::RtpEncodingParameters;

namespace {

std::vector<std::string> rids(const std::vector<RtpEncodingParameters>& encodings)
{
    std::vector<std::string> result;
    for (const auto& e : encodings) {
        result.push_back(e.rid.value_or("-"));
    }
    return result;
}

VideoParameters params(int w, int h, std::int64_t bitrate, std::int64_t fps)
{
    return VideoParameters(Dimensions(w, h), VideoEncoding(bitrate, fps));
}

} // namespace

TEST(VideoEncodingsTest, ShapesOfTheEncodingList)
{
    const VideoCodec vp9("vp9", false, true);
    const VideoCodec h264("h264", false, false);
    VideoPublishOptions noSimulcast;
    noSimulcast.simulcast = false;
    VideoPublishOptions svc;
    svc.preferredCodec = vp9;
    VideoPublishOptions oneLayer;
    oneLayer.simulcastLayers = { params(320, 180, 150000, 15) };

    const struct {
        const char* name;
        Dimensions dimensions;
        std::optional<VideoPublishOptions> options;
        bool screenShare;
        std::optional<VideoCodec> override;
        std::vector<std::string> rids;
        std::optional<std::string> mode;
    } cases[] = {
        { "svc camera", { 1280, 720 }, svc, false, std::nullopt, { "-" }, "L3T3_KEY" },
        { "svc screen", { 1920, 1080 }, std::nullopt, true, vp9, { "-" }, "L1T3" },
        { "override beats svc preference", { 1280, 720 }, svc, false, h264, { "q", "h", "f" }, std::nullopt },
        { "simulcast off", { 1280, 720 }, noSimulcast, false, std::nullopt, { "-" }, std::nullopt },
        { "large", { 1280, 720 }, std::nullopt, false, std::nullopt, { "q", "h", "f" }, std::nullopt },
        { "large, one preset", { 1280, 720 }, oneLayer, false, std::nullopt, { "q", "h" }, std::nullopt },
        { "exactly 960", { 960, 540 }, std::nullopt, false, std::nullopt, { "q", "h", "f" }, std::nullopt },
        { "medium", { 640, 360 }, std::nullopt, false, std::nullopt, { "q", "h" }, std::nullopt },
        { "exactly 480", { 480, 360 }, std::nullopt, false, std::nullopt, { "q", "h" }, std::nullopt },
        { "479", { 479, 270 }, std::nullopt, false, std::nullopt, { "q" }, std::nullopt },
        { "small", { 320, 180 }, std::nullopt, false, std::nullopt, { "q" }, std::nullopt },
    };
    for (const auto& c : cases) {
        const auto encodings
            = Utils::computeVideoEncodings(c.dimensions, c.options, c.screenShare, c.override);
        EXPECT_EQ(rids(encodings), c.rids) << c.name;
        ASSERT_FALSE(encodings.empty()) << c.name;
        EXPECT_EQ(encodings.front().scalabilityMode, c.mode) << c.name;
        for (const auto& e : encodings) {
            EXPECT_TRUE(e.isActive) << c.name;
            EXPECT_GE(e.scaleResolutionDownBy.value_or(1.0), 1.0) << c.name;
        }
        // The top layer (or the only encoding) carries the chosen encoding: the suggested one here.
        const auto suggested
            = computeSuggestedPreset(c.dimensions, computeSuggestedPresets(c.dimensions, c.screenShare));
        ASSERT_TRUE(suggested);
        EXPECT_EQ(encodings.back().maxBitrateBps, suggested->maxBitrate()) << c.name;
        EXPECT_EQ(encodings.back().maxFramerate, double(suggested->maxFps())) << c.name;
    }
}

TEST(VideoEncodingsTest, ExplicitEncodingAndPriorities)
{
    VideoPublishOptions options;
    options.simulcast = false;
    options.encoding = VideoEncoding(900000, 24, Priority::high, Priority::veryLow);
    options.screenShareEncoding = VideoEncoding(3000000, 15);
    const auto camera = Utils::computeVideoEncodings({ 1280, 720 }, options, false);
    ASSERT_EQ(camera.size(), 1U);
    EXPECT_EQ(camera[0].maxBitrateBps, 900000);
    EXPECT_EQ(camera[0].maxFramerate, 24.0);
    EXPECT_EQ(camera[0].bitratePriority, 4.0);
    EXPECT_EQ(camera[0].networkPriority, kovra::webrtc::Priority::veryLow);
    EXPECT_FALSE(camera[0].rid);
    EXPECT_FALSE(camera[0].scaleResolutionDownBy);
    const auto screen = Utils::computeVideoEncodings({ 1280, 720 }, options, true);
    EXPECT_EQ(screen[0].maxBitrateBps, 3000000);
    EXPECT_EQ(screen[0].bitratePriority, 1.0); // unset priority keeps the default
}

TEST(VideoEncodingsTest, SimulcastPresetsAreSortedAndClamped)
{
    const auto base = params(1280, 720, 1000000, 20);
    // Given in descending order; the larger preset exceeds the capture and the base bit rate.
    const std::vector<VideoParameters> requested { params(1920, 1080, 3000000, 30),
        params(320, 180, 200000, 30) };
    const auto presets = Utils::computeSimulcastPresets({ 1280, 720 }, base, requested, false);
    ASSERT_EQ(presets.size(), 3U);
    EXPECT_EQ(presets[0], params(320, 180, 200000, 20)); // frame rate clamped, bit rate kept (capture larger)
    EXPECT_EQ(presets[1], params(1920, 1080, 1000000, 20)); // capture not larger: bit rate clamped too
    EXPECT_EQ(presets[2], base);
    // A preset within the base's limits is returned unchanged.
    const auto small
        = Utils::computeSimulcastPresets({ 640, 360 }, base, { params(320, 180, 150000, 15) }, false);
    EXPECT_EQ(small, (std::vector<VideoParameters> { params(320, 180, 150000, 15), base }));

    const auto encodings = Utils::computeVideoEncodings(
        { 1280, 720 },
        [&] {
            VideoPublishOptions o;
            o.encoding = base.encoding();
            o.simulcastLayers = requested;
            return o;
        }(),
        false);
    ASSERT_EQ(encodings.size(), 3U);
    EXPECT_DOUBLE_EQ(*encodings[0].scaleResolutionDownBy, 4.0);
    EXPECT_DOUBLE_EQ(*encodings[1].scaleResolutionDownBy, 1.0);
    EXPECT_EQ(encodings[1].maxBitrateBps, 1000000);
    EXPECT_DOUBLE_EQ(*encodings[2].scaleResolutionDownBy, 1.0);
}
