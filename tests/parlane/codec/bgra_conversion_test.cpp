#include "parlane/codec/bgra_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace parlane;
using namespace kovra::platform;

namespace {

// Writes sample `value` at (x, y) of plane `p`, in the plane's sample size.
void put(PixelBuffer& b, int p, int x, int y, int value)
{
    uint8_t* row = b.planeData(p) + size_t(y) * b.planeStride(p);
    if (b.info().bytesPerSample == 1)
        row[x] = uint8_t(value);
    else
        reinterpret_cast<uint16_t*>(row)[x] = uint16_t(value);
}

// BT.709 in floating point, from the textbook: the reference the fixed-point path must meet.
std::array<double, 3> expectedRgb(const PixelFormatInfo& info, int y, int u, int v)
{
    const double unit = double(1 << (info.bitDepth - 8));
    const double top = double((1 << info.bitDepth) - 1);
    const double luma = info.fullRange ? y / top : (y - 16 * unit) / (219 * unit);
    const double half = double(1 << (info.bitDepth - 1));
    const double cb = info.fullRange ? (u - half) / top : (u - half) / (224 * unit);
    const double cr = info.fullRange ? (v - half) / top : (v - half) / (224 * unit);
    const auto byte = [](double c) { return std::clamp(c * 255, 0.0, 255.0); };
    return { byte(luma + 1.5748 * cr), byte(luma - 0.187324 * cb - 0.468124 * cr), byte(luma + 1.8556 * cb) };
}

struct Case {
    PixelFormat format;
    int width, height;
};

class BgraConversionTest : public ::testing::TestWithParam<Case> { };

// Every pixel of an odd-sized picture with its own luma and a chroma of its own per chroma sample
// (so a wrong plane, stride, row or column pairing shows), against the floating-point formula.
TEST_P(BgraConversionTest, MatchesTheFormulaOnEveryPixel)
{
    const Case c = GetParam();
    auto src = PixelBuffer::create(c.width, c.height, c.format);
    ASSERT_TRUE(src);
    const auto& info = src->info();
    const int scale = 1 << (info.bitDepth - 8);
    const int cw = (c.width + (1 << info.chromaShiftX) - 1) >> info.chromaShiftX;
    const int ch = (c.height + (1 << info.chromaShiftY) - 1) >> info.chromaShiftY;
    const auto yAt = [&](int x, int y) { return (10 + (x * 37 + y * 53) % 240) * scale + x % scale; };
    const auto uAt = [&](int x, int y) { return (5 + (x * 71 + y * 13) % 250) * scale; };
    const auto vAt = [&](int x, int y) { return (250 - (x * 29 + y * 41) % 245) * scale; };
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
            put(*src, 0, x, y, yAt(x, y));
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            put(*src, 1, x, y, uAt(x, y));
            put(*src, 2, x, y, vAt(x, y));
        }
    auto bgra = PixelBuffer::create(c.width, c.height, PixelFormat::Bgra);
    ASSERT_TRUE(convertsToBgra(c.format));
    ASSERT_TRUE(convertToBgra(*src, *bgra));
    int worst = 0;
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
            const int sx = x >> info.chromaShiftX;
            const int sy = y >> info.chromaShiftY;
            const auto rgb = expectedRgb(info, yAt(x, y), uAt(sx, sy), vAt(sx, sy));
            const uint8_t* px = bgra->planeData(0) + size_t(y) * bgra->planeStride(0) + 4 * x;
            ASSERT_EQ(px[3], 255) << x << "," << y;
            for (int k = 0; k < 3; ++k)
                worst = std::max(worst, int(std::lround(std::abs(px[2 - k] - rgb[k]))));
        }
    EXPECT_LE(worst, 1);
}

INSTANTIATE_TEST_SUITE_P(Formats, BgraConversionTest,
    ::testing::Values(Case { PixelFormat::I420Video, 37, 21 }, Case { PixelFormat::I420Full, 36, 20 },
        Case { PixelFormat::I444Video, 35, 19 }, Case { PixelFormat::I420P10Video, 33, 17 },
        Case { PixelFormat::I444P10Video, 34, 18 }));

// The fast path and the platform's general converter agree on a 4:4:4 picture (no chroma
// resampling involved), so decoded pictures look the same whichever path turned them into BGRA.
TEST(BgraConversion, AgreesWithThePlatformConverterOnFullChroma)
{
    for (const PixelFormat format : { PixelFormat::I444Video, PixelFormat::I444P10Video }) {
        auto src = PixelBuffer::create(64, 32, format);
        const int scale = 1 << (src->info().bitDepth - 8);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 64; ++x) {
                put(*src, 0, x, y, (16 + (x * 3 + y * 5) % 220) * scale);
                put(*src, 1, x, y, (16 + (x * 7) % 225) * scale);
                put(*src, 2, x, y, (16 + (y * 7) % 225) * scale);
            }
        auto fast = PixelBuffer::create(64, 32, PixelFormat::Bgra);
        auto general = PixelBuffer::create(64, 32, PixelFormat::Bgra);
        ASSERT_TRUE(convertToBgra(*src, *fast));
        PixelTransfer transfer;
        ASSERT_TRUE(transfer.transfer(*src, *general));
        int worst = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 64 * 4; ++x)
                worst = std::max(worst,
                    std::abs(int(fast->planeData(0)[y * fast->planeStride(0) + x])
                        - int(general->planeData(0)[y * general->planeStride(0) + x])));
        EXPECT_LE(worst, 2) << fourCCString(uint32_t(format));
    }
}

// The banded conversion (the screen's path for large pictures) gives the very bytes of the one-thread
// conversion, whose pixels the formula test checks: band edges at odd sizes, 4:2:0 chroma rows
// shared across a band edge, both sample sizes.
TEST(BgraConversion, BandsGiveTheSameBytesAsOneThread)
{
    for (const Case c :
        { Case { PixelFormat::I420Video, 1281, 723 }, Case { PixelFormat::I444Video, 1280, 721 },
            Case { PixelFormat::I420P10Video, 1919, 1081 }, Case { PixelFormat::I444P10Video, 1283, 720 } }) {
        auto src = PixelBuffer::create(c.width, c.height, c.format);
        ASSERT_TRUE(src);
        const auto& info = src->info();
        const int top = (1 << info.bitDepth) - 1;
        for (int p = 0; p < src->planeCount(); ++p) {
            const int w = p == 0 ? c.width : (c.width + (1 << info.chromaShiftX) - 1) >> info.chromaShiftX;
            const int h = p == 0 ? c.height : (c.height + (1 << info.chromaShiftY) - 1) >> info.chromaShiftY;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    put(*src, p, x, y, (x * (7 + p) + y * (13 + 2 * p)) % (top + 1));
        }
        auto one = PixelBuffer::create(c.width, c.height, PixelFormat::Bgra);
        auto banded = PixelBuffer::create(c.width, c.height, PixelFormat::Bgra);
        ASSERT_TRUE(convertToBgra(*src, *one));
        ASSERT_TRUE(convertToBgraInBands(*src, *banded));
        int differingRows = 0;
        for (int y = 0; y < c.height; ++y)
            differingRows
                += std::memcmp(one->planeData(0) + size_t(y) * one->planeStride(0),
                       banded->planeData(0) + size_t(y) * banded->planeStride(0), size_t(c.width) * 4)
                != 0;
        EXPECT_EQ(differingRows, 0) << fourCCString(uint32_t(c.format)) << " " << c.width << "x" << c.height;
    }
    auto nv12 = PixelBuffer::create(1280, 720, PixelFormat::Nv12Video);
    auto bgra = PixelBuffer::create(1280, 720, PixelFormat::Bgra);
    EXPECT_FALSE(convertToBgraInBands(*nv12, *bgra));
}

TEST(BgraConversion, RefusesWhatItDoesNotTake)
{
    auto i420 = PixelBuffer::create(16, 16, PixelFormat::I420Video);
    auto nv12 = PixelBuffer::create(16, 16, PixelFormat::Nv12Video);
    auto bgra = PixelBuffer::create(16, 16, PixelFormat::Bgra);
    auto smaller = PixelBuffer::create(16, 8, PixelFormat::Bgra);
    auto notBgra = PixelBuffer::create(16, 16, PixelFormat::I420Video);
    EXPECT_FALSE(convertsToBgra(PixelFormat::Nv12Video));
    EXPECT_FALSE(convertToBgra(*nv12, *bgra));
    EXPECT_FALSE(convertToBgra(*i420, *smaller));
    EXPECT_FALSE(convertToBgra(*i420, *notBgra));
}

} // namespace
