#include "platform/pixel_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace kovra::platform;

namespace {

const PixelFormat kAllFormats[] = { PixelFormat::Bgra, PixelFormat::Nv12Video, PixelFormat::Nv12Full,
    PixelFormat::I420Video, PixelFormat::I420Full, PixelFormat::P010Video, PixelFormat::P010Full,
    PixelFormat::Nv24Video, PixelFormat::Nv24Full, PixelFormat::P410Video, PixelFormat::P410Full,
    PixelFormat::I444Video, PixelFormat::I444P10Video, PixelFormat::I420P10Video };

// Smooth colour gradient (so subsampled chroma stays close to the original).
PixelBuffer::Ptr gradient(int w, int h)
{
    auto buffer = PixelBuffer::create(w, h, PixelFormat::Bgra);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = buffer->planeData(0) + y * buffer->planeStride(0);
        for (int x = 0; x < w; ++x) {
            row[4 * x + 0] = uint8_t(40 + 160 * x / w);
            row[4 * x + 1] = uint8_t(30 + 180 * y / h);
            row[4 * x + 2] = uint8_t(200 - 150 * (x + y) / (w + h));
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

int maxBgraDifference(const PixelBuffer& a, const PixelBuffer& b)
{
    int worst = 0;
    for (int y = 0; y < a.height(); ++y) {
        const uint8_t* ra = a.planeData(0) + y * a.planeStride(0);
        const uint8_t* rb = b.planeData(0) + y * b.planeStride(0);
        for (int x = 0; x < a.width() * 4; ++x) {
            if (x % 4 != 3)
                worst = std::max(worst, std::abs(int(ra[x]) - int(rb[x])));
        }
    }
    return worst;
}

} // namespace

TEST(PixelBufferTest, LayoutFollowsFormatTable)
{
    struct Case {
        PixelFormat format;
        int planes;
        int rowBytes0;
        int rowBytes1;
        int height1;
    };
    // 33x17: odd sides round chroma up.
    const Case cases[] = {
        { PixelFormat::Bgra, 1, 132, 0, 0 },
        { PixelFormat::Nv12Video, 2, 33, 34, 9 },
        { PixelFormat::I420Video, 3, 33, 17, 9 },
        { PixelFormat::P010Video, 2, 66, 68, 9 },
        { PixelFormat::Nv24Video, 2, 33, 66, 17 },
        { PixelFormat::P410Video, 2, 66, 132, 17 },
        { PixelFormat::I444Video, 3, 33, 33, 17 },
        { PixelFormat::I444P10Video, 3, 66, 66, 17 },
        { PixelFormat::I420P10Video, 3, 66, 34, 9 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fourCCString(uint32_t(c.format)));
        auto buffer = PixelBuffer::create(33, 17, c.format);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->planeCount(), c.planes);
        EXPECT_EQ(buffer->planeRowBytes(0), c.rowBytes0);
        EXPECT_GE(buffer->planeStride(0), c.rowBytes0);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer->planeData(0)) % 64, 0u);
        if (c.planes > 1) {
            EXPECT_EQ(buffer->planeRowBytes(1), c.rowBytes1);
            EXPECT_EQ(buffer->plane(1).height, c.height1);
        }
    }
}

TEST(PixelBufferTest, RejectsBadShapesAndNamesCodes)
{
    EXPECT_FALSE(PixelBuffer::create(0, 10, PixelFormat::Bgra));
    EXPECT_FALSE(PixelBuffer::create(10, 16385, PixelFormat::Bgra));
    EXPECT_FALSE(PixelBuffer::create(10, 10, PixelFormat(fourCharCode("zzzz"))));
    EXPECT_FALSE(isKnownPixelFormat(fourCharCode("zzzz")));
    EXPECT_TRUE(isKnownPixelFormat(fourCharCode("420v")));
    EXPECT_EQ(fourCCString(uint32_t(PixelFormat::Bgra)), "BGRA");
    EXPECT_EQ(fourCCString(uint32_t(PixelFormat::P010Video)), "x420");
    EXPECT_EQ(fourCCString(0x00000020u), "0x00000020");
    EXPECT_EQ(fourCCString(0x42472041u), "0x42472041"); // a blank is not printable here
}

TEST(PixelBufferTest, PlaneBytesRoundTripAndShortInput)
{
    for (auto format : kAllFormats) {
        SCOPED_TRACE(fourCCString(uint32_t(format)));
        auto buffer = PixelBuffer::create(21, 11, format);
        ASSERT_TRUE(buffer);
        auto bytes = buffer->planeBytes();
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 7 + 3);
        auto back = PixelBuffer::fromPlaneBytes(bytes.data(), bytes.size(), 21, 11, format);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->planeBytes(), bytes);
        EXPECT_FALSE(PixelBuffer::fromPlaneBytes(bytes.data(), bytes.size() - 1, 21, 11, format));
    }
}

TEST(PixelBufferTest, WrapRunsReleaseOnceAndChecksPlanes)
{
    std::vector<uint8_t> memory(64 * 8);
    int released = 0;
    {
        auto buffer = PixelBuffer::wrap(
            16, 8, PixelFormat::Bgra, { { memory.data(), 64, 0, 0 } }, [&] { ++released; });
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->planeData(0), memory.data());
        EXPECT_EQ(buffer->plane(0).height, 8);
        auto second = buffer;
        buffer.reset();
        EXPECT_EQ(released, 0);
    }
    EXPECT_EQ(released, 1);
    // Stride shorter than a row, and a wrong plane count, are refused.
    EXPECT_FALSE(PixelBuffer::wrap(16, 8, PixelFormat::Bgra, { { memory.data(), 63, 0, 0 } }, nullptr));
    EXPECT_FALSE(PixelBuffer::wrap(16, 8, PixelFormat::Nv12Video, { { memory.data(), 64, 0, 0 } }, nullptr));
}

TEST(PixelBufferPoolTest, RecyclesRespectsLimitAndOutlivesPool)
{
    auto pool = PixelBufferPool::create(64, 32, PixelFormat::Nv12Video, 2, 1);
    ASSERT_TRUE(pool);
    auto a = pool->createBuffer();
    auto b = pool->createBuffer();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(pool->createBuffer()); // limit of two in use
    EXPECT_EQ(pool->buffersInUse(), 2);
    const uint8_t* storageA = a->planeData(0);
    a.reset();
    EXPECT_EQ(pool->freeBuffers(), 1);
    b.reset(); // keepFree 1: this one is freed
    EXPECT_EQ(pool->freeBuffers(), 1);
    auto c = pool->createBuffer();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->planeData(0), storageA);
    EXPECT_EQ(c->width(), 64);
    EXPECT_EQ(c->format(), PixelFormat::Nv12Video);
    pool.reset();
    c->fillBlack(); // still valid after the pool is gone
    c.reset();
}

TEST(PixelTransferTest, RoundTripThroughEveryFormatStaysClose)
{
    auto source = gradient(64, 48);
    PixelTransfer transfer;
    for (auto format : kAllFormats) {
        SCOPED_TRACE(fourCCString(uint32_t(format)));
        auto middle = transfer.convert(*source, format);
        ASSERT_TRUE(middle);
        auto back = transfer.convert(*middle, PixelFormat::Bgra);
        ASSERT_TRUE(back);
        EXPECT_LE(maxBgraDifference(*source, *back), 6);
    }
}

TEST(PixelTransferTest, FullChromaKeepsOnePixelColourDetail)
{
    // Alternating red/blue columns survive 4:4:4 but not 4:2:0.
    auto source = PixelBuffer::create(32, 8, PixelFormat::Bgra);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 32; ++x) {
            uint8_t* px = source->planeData(0) + y * source->planeStride(0) + 4 * x;
            px[0] = x % 2 ? 255 : 0;
            px[1] = 0;
            px[2] = x % 2 ? 0 : 255;
            px[3] = 255;
        }
    }
    PixelTransfer transfer;
    for (auto format : { PixelFormat::I444Video, PixelFormat::Nv24Full, PixelFormat::P410Video }) {
        SCOPED_TRACE(fourCCString(uint32_t(format)));
        auto back = transfer.convert(*transfer.convert(*source, format), PixelFormat::Bgra);
        EXPECT_LE(maxBgraDifference(*source, *back), 8);
    }
    auto subsampled = transfer.convert(*transfer.convert(*source, PixelFormat::Nv12Video), PixelFormat::Bgra);
    EXPECT_GT(maxBgraDifference(*source, *subsampled), 60);
}

TEST(PixelTransferTest, BlackFillReadsBackBlackInEveryFormat)
{
    PixelTransfer transfer;
    for (auto format : kAllFormats) {
        SCOPED_TRACE(fourCCString(uint32_t(format)));
        auto buffer = PixelBuffer::create(16, 16, format);
        buffer->fillBlack();
        auto bgra = transfer.convert(*buffer, PixelFormat::Bgra);
        ASSERT_TRUE(bgra);
        for (int i = 0; i < 3; ++i)
            EXPECT_LE(bgra->planeData(0)[i], 3) << "component " << i;
    }
}

TEST(PixelTransferTest, CropAndScale)
{
    // Left half black, right half white; cropping the right half gives all white.
    auto source = PixelBuffer::create(64, 32, PixelFormat::I420Full);
    source->fillBlack();
    for (int y = 0; y < 32; ++y)
        std::memset(source->planeData(0) + y * source->planeStride(0) + 32, 255, 32);
    PixelTransfer transfer;
    auto dst = PixelBuffer::create(16, 8, PixelFormat::Bgra);
    ASSERT_TRUE(transfer.transfer(*source, *dst, PixelRect { 33, 1, 31, 30 })); // origin rounds to (32, 0)
    EXPECT_GE(dst->planeData(0)[0], 250);
    EXPECT_GE(dst->planeData(0)[4 * 15 + 7 * dst->planeStride(0)], 250);
    EXPECT_FALSE(transfer.transfer(*source, *dst, PixelRect { 40, 0, 30, 8 }));
    EXPECT_FALSE(transfer.transfer(*source, *dst, PixelRect { -2, 0, 8, 8 }));
}

TEST(PixelTransferTest, BandsOnThreadsGiveTheSamePicture)
{
    // A 4:4:4 target converts row by row, so bands match the one-thread picture exactly; a 4:2:0
    // target's chroma may round differently only next to band edges.
    auto source = gradient(640, 360);
    // Sharp detail too, so a band mix-up shows.
    for (int y = 0; y < 360; y += 7)
        std::fill_n(source->planeData(0) + y * source->planeStride(0), 640 * 4, uint8_t(250));
    struct Case {
        PixelFormat format;
        int chromaTolerance;
    };
    for (const Case c : { Case { PixelFormat::I444Video, 0 }, Case { PixelFormat::I444P10Video, 0 },
             Case { PixelFormat::I420Video, 3 } }) {
        SCOPED_TRACE(fourCCString(uint32_t(c.format)));
        PixelTransfer single;
        PixelTransfer banded;
        banded.setThreads(4);
        auto one = PixelBuffer::create(640, 360, c.format);
        auto many = PixelBuffer::create(640, 360, c.format);
        ASSERT_TRUE(single.transfer(*source, *one));
        for (int round = 0; round < 2; ++round) // the band scalers are reused
            ASSERT_TRUE(banded.transfer(*source, *many));
        for (int p = 0; p < one->planeCount(); ++p) {
            const int bytes = one->info().bytesPerSample;
            const int rows = p == 0 ? 360 : 360 >> one->info().chromaShiftY;
            const int width = p == 0 ? 640 : 640 >> one->info().chromaShiftX;
            int worst = 0;
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < width * bytes; ++x)
                    worst = std::max(worst,
                        std::abs(int(one->planeData(p)[y * one->planeStride(p) + x])
                            - int(many->planeData(p)[y * many->planeStride(p) + x])));
            EXPECT_LE(worst, p == 0 ? 0 : c.chromaTolerance) << "plane " << p;
        }
    }
}
