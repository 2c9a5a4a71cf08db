#include "platform/video_decompression.h"

#include <gtest/gtest.h>

using namespace kovra::platform;

TEST(VideoDecompressionTest, MalformedInputIsRefused)
{
    struct Case {
        std::vector<uint8_t> bytes;
        int prefix;
        bool ok;
    };
    const Case cases[] = {
        { { 0, 0, 0, 2, 0x40, 0x01 }, 4, true }, { { 0, 2, 0x40, 0x01, 0, 1, 0x42 }, 2, true },
        { { 0, 0, 0, 3, 0x40, 0x01 }, 4, false }, // runs past the end
        { { 0, 0, 0, 0, 0x40 }, 4, false }, // zero length
        { { 0, 0, 0, 1, 0x40, 0 }, 4, false }, // leftover byte
        { { 2, 0x40, 0x01 }, 3, false }, // prefix size
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        EXPECT_EQ(lengthPrefixedToAnnexB(c.bytes.data(), c.bytes.size(), c.prefix, out), c.ok);
    }

    DecompressionSpec setup;
    setup.codec = VideoCodecType::Hevc;
    auto decoder = VideoDecompressionSession::create(setup);
    ASSERT_TRUE(decoder);
    std::vector<uint8_t> garbage(200);
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = uint8_t(i * 37 + 11);
    int pictures = 0;
    auto count = [&](int32_t, PixelBuffer::Ptr image, int64_t) { pictures += image ? 1 : 0; };
    decoder->decodeFrame(garbage.data(), garbage.size(), 0, count);
    EXPECT_EQ(
        decoder->decodeFrame(garbage.data(), garbage.size(), 0, count, 4), VideoStatus::videoDecoderBadData);
    EXPECT_EQ(pictures, 0);
}
