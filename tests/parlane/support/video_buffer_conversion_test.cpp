#include "parlane/support/video_buffer_conversion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

using namespace parlane;
using kovra::platform::PixelTransfer;

namespace {

// BGRA picture: left third red, middle third green, right third blue.
PixelBuffer::Ptr stripes(int width, int height)
{
    auto buffer = PixelBuffer::create(width, height, PixelFormat::Bgra);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = buffer->planeData(0) + y * buffer->planeStride(0);
        for (int x = 0; x < width; ++x) {
            const int third = x * 3 / width;
            row[x * 4 + 0] = third == 2 ? 255 : 0;
            row[x * 4 + 1] = third == 1 ? 255 : 0;
            row[x * 4 + 2] = third == 0 ? 255 : 0;
            row[x * 4 + 3] = 255;
        }
    }
    return buffer;
}

const std::uint8_t* pixel(const PixelBuffer& buffer, int x, int y)
{
    return buffer.planeData(0) + y * buffer.planeStride(0) + x * 4;
}

} // namespace

TEST(VideoBufferConversionTest, EncodeAndRenderSafeSizes)
{
    const struct {
        Dimensions input;
        Dimensions encodeSafe;
    } cases[] = {
        { { 15, 9 }, { 16, 16 } },
        { { 17, 31 }, { 18, 32 } },
        { { 1280, 720 }, { 1280, 720 } },
        { { 0, 0 }, { 16, 16 } },
        { { -5, 1921 }, { 16, 1922 } },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toEncodeSafeDimensions(c.input), c.encodeSafe) << c.input.description();
        EXPECT_TRUE(isEncodeSafe(toEncodeSafeDimensions(c.input)));
    }
    EXPECT_FALSE(isRenderSafe({ 8, 7 }));
    EXPECT_TRUE(isRenderSafe({ 8, 8 }));
    EXPECT_FALSE(isEncodeSafe({ 16, 15 }));
    EXPECT_TRUE(isEncodeSafe({ 16, 16 }));
}

TEST(VideoBufferConversionTest, PixelFormatNames)
{
    EXPECT_EQ(pixelFormatToString(std::uint32_t(PixelFormat::Bgra)), "kCVPixelFormatType_32BGRA");
    EXPECT_EQ(pixelFormatToString(std::uint32_t(PixelFormat::Nv12Video)),
        "kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange");
    EXPECT_EQ(pixelFormatToString(std::uint32_t(PixelFormat::P410Full)),
        "kCVPixelFormatType_444YpCbCr10BiPlanarFullRange");
    EXPECT_EQ(pixelFormatToString(0x20), "kCVPixelFormatType_32ARGB");
    EXPECT_EQ(pixelFormatToString(0x18), "kCVPixelFormatType_24RGB");
    EXPECT_EQ(pixelFormatToString(0), "Unknown type");
    EXPECT_EQ(pixelFormatToString(kovra::platform::fourCharCode("zzzz")), "Unknown type");
    // Every code names one constant: no two entries share a code or a name.
    std::set<std::uint32_t> codes;
    std::set<std::string> names;
    for (std::uint32_t c = 0; c < 0x40; ++c) {
        if (pixelFormatToString(c) != "Unknown type") {
            codes.insert(c);
            names.insert(pixelFormatToString(c));
        }
    }
    EXPECT_EQ(codes.size(), names.size());
}

TEST(VideoBufferConversionTest, BytesRoundTripEveryPlane)
{
    for (auto format :
        { PixelFormat::Bgra, PixelFormat::Nv12Video, PixelFormat::I420Full, PixelFormat::P010Video }) {
        auto source = PixelBuffer::create(34, 18, format);
        ASSERT_TRUE(source);
        std::uint8_t value = 1;
        for (int p = 0; p < source->planeCount(); ++p) {
            for (int row = 0; row < source->plane(p).height; ++row) {
                for (int b = 0; b < source->planeStride(p); ++b) {
                    source->planeData(p)[row * source->planeStride(p) + b] = value++;
                }
            }
        }
        const auto bytes = dataFrom(*source);
        const auto copy = pixelBufferFrom(bytes, 34, 18, format);
        ASSERT_TRUE(copy);
        EXPECT_EQ(dataFrom(*copy), bytes);
        // Too few bytes: no buffer, and nothing is read past the end.
        EXPECT_EQ(pixelBufferFrom(std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1), 34, 18, format),
            nullptr);
    }
    const auto empty = metalPixelBuffer(64, 32);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->format(), PixelFormat::Bgra);
    EXPECT_EQ(metalPixelBuffer(0, 32), nullptr);
}

TEST(VideoBufferConversionTest, CropAndScaleGeometry)
{
    const struct {
        RectF extent;
        RectF target;
        RectF crop;
        double scaleX;
    } cases[] = {
        { { 0, 0, 1920, 1080 }, { 0, 0, 1280, 720 }, { 0, 0, 1920, 1080 }, 2.0 / 3.0 },
        { { 0, 0, 1920, 1080 }, { 0, 0, 720, 720 }, { 420, 0, 1080, 1080 }, 2.0 / 3.0 },
        { { 0, 0, 1080, 1920 }, { 10, 20, 540, 540 }, { 0, 420, 1080, 1080 }, 0.5 },
        { { 100, 50, 400, 400 }, { 0, 0, 800, 400 }, { 100, 150, 400, 200 }, 2.0 },
    };
    for (const auto& c : cases) {
        const auto plan = computeCropAndScale(c.extent, c.target);
        EXPECT_EQ(plan.crop, c.crop);
        EXPECT_DOUBLE_EQ(plan.scaleX, c.scaleX);
        EXPECT_DOUBLE_EQ(plan.scaleY, c.scaleX);
        EXPECT_EQ(plan.result, c.target);
    }
}

TEST(VideoBufferConversionTest, CroppedAndScaledPicture)
{
    const auto image = stripes(1920, 1080);
    // A square target keeps the centre: the red and blue thirds are mostly cut away.
    const auto square = croppedAndScaled(*image, { 0, 0, 720, 720 }, true);
    ASSERT_TRUE(square);
    EXPECT_EQ(square->width(), 720);
    EXPECT_EQ(square->height(), 720);
    EXPECT_GT(pixel(*square, 360, 360)[1], 240); // green centre
    EXPECT_GT(pixel(*square, 10, 360)[2], 240); // crop starts at x 420, still in the red third
    EXPECT_GT(pixel(*square, 710, 360)[0], 240); // and ends in the blue third
    // Same aspect: the whole picture, scaled.
    const auto scaled = croppedAndScaled(*image, { 0, 0, 1280, 720 }, false);
    ASSERT_TRUE(scaled);
    EXPECT_GT(pixel(*scaled, 5, 5)[2], 240);
    EXPECT_GT(pixel(*scaled, 1275, 715)[0], 240);
    EXPECT_EQ(croppedAndScaled(*image, { 0, 0, 0, 720 }, false), nullptr);
}

TEST(VideoBufferConversionTest, I420ToBgraKeepsColours)
{
    const auto image = stripes(96, 48);
    PixelTransfer transfer;
    const auto i420 = transfer.convert(*image, PixelFormat::I420Video);
    ASSERT_TRUE(i420);
    const auto bgra = i420ToBgraPixelBuffer(*i420);
    ASSERT_TRUE(bgra);
    EXPECT_EQ(bgra->format(), PixelFormat::Bgra);
    for (int x : { 8, 48, 88 }) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(pixel(*bgra, x, 24)[c], pixel(*image, x, 24)[c], 12)
                << "x " << x << " component " << c;
        }
    }
    EXPECT_EQ(i420ToBgraPixelBuffer(*image), nullptr); // not an I420 picture
}

TEST(VideoBufferConversionTest, SampleBufferShowsThePictureAtOnce)
{
    const auto image = stripes(64, 32);
    const auto sample = sampleBufferFrom(image);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->imageBuffer, image); // shared, not copied
    EXPECT_EQ(sample->formatDescription, (SampleBuffer::FormatDescription { 64, 32, image->formatCode() }));
    EXPECT_TRUE(sample->displayImmediately);
    EXPECT_FALSE(sample->duration || sample->presentationTime || sample->decodeTime);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(sampleBufferFrom(nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cannot create sample buffer\n");
}
