#include "platform/bgra_to_yuv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

using namespace kovra::platform;

namespace {

PixelBuffer::Ptr solid(int w, int h, uint8_t r, uint8_t g, uint8_t b)
{
    auto buffer = PixelBuffer::create(w, h, PixelFormat::Bgra);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = buffer->planeData(0) + y * buffer->planeStride(0);
        for (int x = 0; x < w; ++x) {
            row[4 * x] = b;
            row[4 * x + 1] = g;
            row[4 * x + 2] = r;
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

int sampleAt(const PixelBuffer& buffer, int plane, int x, int y)
{
    const uint8_t* row = buffer.planeData(plane) + y * buffer.planeStride(plane);
    return buffer.info().bytesPerSample == 2 ? int(reinterpret_cast<const uint16_t*>(row)[x]) : int(row[x]);
}

// Cb and Cr at chroma position (cx, cy), from two planes or one interleaved plane.
std::pair<int, int> chromaAt(const PixelBuffer& buffer, int cx, int cy)
{
    if (buffer.planeCount() == 2)
        return { sampleAt(buffer, 1, 2 * cx, cy), sampleAt(buffer, 1, 2 * cx + 1, cy) };
    return { sampleAt(buffer, 1, cx, cy), sampleAt(buffer, 2, cx, cy) };
}

bool convertWhole(const PixelBuffer& src, PixelBuffer& dst)
{
    return convertFromBgra(
        src.planeData(0), src.planeStride(0), src.width(), src.height(), dst, 0, src.height());
}

} // namespace

TEST(BgraToYuvTest, PrimariesLandOnTheBt709Values)
{
    struct Case {
        PixelFormat format;
        uint8_t r, g, b;
        int y, cb, cr;
    };
    // Video range: Y 16..235, chroma 16..240 (10-bit: times four); full range: 0..255, 128 ± 127.5.
    const Case cases[] = {
        { PixelFormat::Nv12Video, 255, 255, 255, 235, 128, 128 },
        { PixelFormat::Nv12Video, 0, 0, 0, 16, 128, 128 },
        { PixelFormat::I420Video, 255, 0, 0, 63, 102, 240 },
        { PixelFormat::I420Video, 0, 255, 0, 173, 42, 26 },
        { PixelFormat::Nv12Video, 0, 0, 255, 32, 240, 118 },
        { PixelFormat::I444Video, 255, 0, 0, 63, 102, 240 },
        { PixelFormat::I444P10Video, 255, 0, 0, 250, 409, 960 },
        { PixelFormat::I444P10Video, 255, 255, 255, 940, 512, 512 },
        { PixelFormat::I444P10Video, 0, 0, 0, 64, 512, 512 },
        { PixelFormat::I420Full, 255, 255, 255, 255, 128, 128 },
        { PixelFormat::Nv12Full, 0, 0, 255, 18, 255, 116 }, // Cb 255.5 clamps to 255
        { PixelFormat::I420Full, 128, 128, 128, 128, 128, 128 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(pixelFormatInfo(c.format)->name) + " rgb " + std::to_string(c.r) + ","
            + std::to_string(c.g) + "," + std::to_string(c.b));
        // 20 pixels wide: the vector loop and the pixel-by-pixel tail both run.
        auto src = solid(20, 4, c.r, c.g, c.b);
        auto dst = PixelBuffer::create(20, 4, c.format);
        ASSERT_TRUE(convertWhole(*src, *dst));
        for (int x : { 0, 8, 19 }) {
            EXPECT_EQ(sampleAt(*dst, 0, x, 3), c.y) << "x " << x;
            const int cx = x >> dst->info().chromaShiftX;
            EXPECT_EQ(chromaAt(*dst, cx, 1), std::make_pair(c.cb, c.cr)) << "x " << x;
        }
    }
}

TEST(BgraToYuvTest, MatchesTheFormulaOnNoiseAtOddSizesAndInBands)
{
    // Random pixels, an odd width and height (the last column and row pair with themselves), and
    // the picture converted in bands: every sample within one step of the exact BT.709 value, the
    // chroma of 4:2:0 from the mean of its 2 × 2 block.
    const int w = 45, h = 31;
    auto src = PixelBuffer::create(w, h, PixelFormat::Bgra);
    std::mt19937 random(59);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 4; ++x)
            src->planeData(0)[y * src->planeStride(0) + x] = uint8_t(random());
    const auto pixel = [&](int x, int y) {
        const uint8_t* p
            = src->planeData(0) + std::min(y, h - 1) * src->planeStride(0) + 4 * std::min(x, w - 1);
        return std::array<double, 3> { double(p[2]), double(p[1]), double(p[0]) };
    };
    for (const PixelFormat format : { PixelFormat::Nv12Video, PixelFormat::I420Video, PixelFormat::I420Full,
             PixelFormat::I444Video, PixelFormat::I444P10Video }) {
        const auto info = *pixelFormatInfo(format);
        SCOPED_TRACE(info.name);
        auto dst = PixelBuffer::create(w, h, format);
        for (const auto& [from, to] : { std::pair { 0, 10 }, std::pair { 10, 30 }, std::pair { 30, h } })
            ASSERT_TRUE(convertFromBgra(src->planeData(0), src->planeStride(0), w, h, *dst, from, to));
        const double unit = info.bitDepth == 10 ? 4 : 1;
        const double yScale = (info.fullRange ? 1 : 219.0 / 255) * unit;
        const double cScale = (info.fullRange ? 1 : 224.0 / 255) * unit;
        const double yBase = info.fullRange ? 0 : 16 * unit;
        const double top = info.bitDepth == 10 ? 1023 : 255;
        int worst = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const auto [r, g, b] = pixel(x, y);
                const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
                worst = std::max(
                    worst, std::abs(sampleAt(*dst, 0, x, y) - int(std::lround(yBase + luma * yScale))));
            }
        }
        const int sx = info.chromaShiftX, sy = info.chromaShiftY;
        for (int cy = 0; cy < (h + sy) >> sy; ++cy) {
            for (int cx = 0; cx < (w + sx) >> sx; ++cx) {
                double r = 0, g = 0, b = 0;
                for (int dy = 0; dy <= sy; ++dy)
                    for (int dx = 0; dx <= sx; ++dx) {
                        const auto p = pixel((cx << sx) + dx, (cy << sy) + dy);
                        r += p[0] / ((1 << sx) * (1 << sy));
                        g += p[1] / ((1 << sx) * (1 << sy));
                        b += p[2] / ((1 << sx) * (1 << sy));
                    }
                const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
                const double cb = std::clamp(128 * unit + (b - luma) / 1.8556 * cScale, 0.0, top);
                const double cr = std::clamp(128 * unit + (r - luma) / 1.5748 * cScale, 0.0, top);
                const auto [gotCb, gotCr] = chromaAt(*dst, cx, cy);
                worst = std::max({ worst, std::abs(gotCb - int(std::lround(cb))),
                    std::abs(gotCr - int(std::lround(cr))) });
            }
        }
        EXPECT_LE(worst, 1);
    }
}

TEST(BgraToYuvTest, RefusesWhatItCannotWrite)
{
    auto src = solid(16, 8, 10, 20, 30);
    const uint8_t* bgra = src->planeData(0);
    const int stride = src->planeStride(0);
    auto nv12 = PixelBuffer::create(16, 8, PixelFormat::Nv12Video);
    auto p010 = PixelBuffer::create(16, 8, PixelFormat::P010Video);
    auto smaller = PixelBuffer::create(16, 6, PixelFormat::I420Video);
    EXPECT_FALSE(convertFromBgra(bgra, stride, 16, 8, *p010, 0, 8));
    EXPECT_FALSE(convertFromBgra(bgra, stride, 16, 8, *smaller, 0, 6));
    EXPECT_FALSE(convertFromBgra(bgra, stride, 16, 8, *nv12, 1, 8)); // a 4:2:0 band starts on an even row
    EXPECT_FALSE(convertFromBgra(bgra, stride, 16, 8, *nv12, 0, 9));
    EXPECT_FALSE(convertFromBgra(bgra, 32, 16, 8, *nv12, 0, 8)); // stride shorter than a row
    EXPECT_TRUE(convertFromBgra(bgra, stride, 16, 8, *nv12, 0, 8));
}
