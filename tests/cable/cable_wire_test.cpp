// Byte-level cases of the cable wire: headers, bodies, configuration sanity, strip layout and
// frame length, the frame hash.
#include "cable/cable_host.h"
#include "cable/cable_wire.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kovra::cable;

namespace {

CableConfig config(uint32_t w, uint32_t h, uint32_t bpr, uint32_t rows)
{
    CableConfig c;
    c.width = w;
    c.height = h;
    c.bytesPerRow = bpr;
    c.stripRows = rows;
    return c;
}

} // namespace

TEST(CableWire, MessageHeaderAndTypes)
{
    const auto h = messageHeader(CableMsgType::resync, 0);
    EXPECT_EQ(std::vector<unsigned char>(h.begin(), h.end()),
        (std::vector<unsigned char> { 0, 0, 0, 0, 4, 0, 0, 0 }));
    const auto big = messageHeader(CableMsgType::frame, 983152);
    EXPECT_EQ(big[0], 0x70);
    EXPECT_EQ(big[1], 0x00);
    EXPECT_EQ(big[2], 0x0F);
    EXPECT_EQ(big[4], 2);
    for (int wire : { 0, 9, 255 })
        EXPECT_FALSE(msgTypeFrom(uint8_t(wire))) << wire;
    for (int wire = 1; wire <= 8; ++wire)
        EXPECT_EQ(int(*msgTypeFrom(uint8_t(wire))), wire);
}

TEST(CableWire, ConfigSanityTable)
{
    struct Case {
        CableConfig c;
        bool sane;
    };
    CableConfig wrongVersion = config(1920, 1080, 7680, 64);
    wrongVersion.version = 2;
    const Case cases[] = {
        { config(16384, 16, 65536 + 4096, 8), true },
        { config(1920, 1080, 7680, 64), true },
        { config(16, 16, 64, 8), true },
        { config(16385, 16, 65540, 8), false },
        { config(1920, 1080, 4 * 1920 - 1, 64), false },
        { config(1920, 1080, 4 * 1920 + 4097, 64), false },
        { config(1920, 1080, 7680, 7), false },
        { config(100, 520, 400, 8), false }, // 65 strips
        { config(100, 512, 400, 8), true }, // exactly 64
        { config(15, 100, 60, 8), false },
        { config(100, 15, 400, 8), false },
        { wrongVersion, false },
    };
    for (const auto& k : cases)
        EXPECT_EQ(k.c.isSane(), k.sane) << k.c.width << "x" << k.c.height << " bpr " << k.c.bytesPerRow
                                        << " rows " << k.c.stripRows << " v" << k.c.version;
}

TEST(CableWire, ConfigRoundTripAndExactSize)
{
    CableConfig c = config(1920, 1080, 7680, 64);
    c.refreshHz = 60;
    const auto bytes = c.encode();
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[24], 0x41); // 'BGRA' little-endian: A R G B
    EXPECT_EQ(bytes[27], 0x42);
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    EXPECT_EQ(CableConfig::decode(text), c);
    EXPECT_FALSE(CableConfig::decode(text.substr(0, 27)));
    EXPECT_FALSE(CableConfig::decode(text + '\0'));
}

TEST(CableWire, StripLayoutTable)
{
    struct Case {
        uint32_t height, rows, strips, lastRows;
        uint64_t all;
    };
    const Case cases[] = {
        { 1080, 64, 17, 56, 0x1FFFF },
        { 2160, 64, 34, 48, (uint64_t(1) << 34) - 1 },
        { 4096, 64, 64, 64, ~uint64_t(0) },
        { 64, 64, 1, 64, 1 },
    };
    for (const auto& k : cases) {
        const CableConfig c = config(1920, k.height, 7680, k.rows);
        EXPECT_EQ(c.stripCount(), k.strips) << k.height;
        EXPECT_EQ(c.rows(k.strips - 1), k.lastRows) << k.height;
        EXPECT_EQ(c.allStripsMask(), k.all) << k.height;
    }
    // Rows per strip grow by 8 until a picture has at most 64 strips.
    const std::pair<int, int> raised[]
        = { { 2160, 64 }, { 4096, 64 }, { 4320, 72 }, { 5120, 80 }, { 1080, 64 } };
    for (const auto& [height, rows] : raised)
        EXPECT_EQ(CableHost::stripRowsFor(64, height), rows) << height;
}

TEST(CableWire, FrameLengthTable)
{
    const CableConfig c = config(1920, 1080, 7680, 64);
    EXPECT_EQ(c.frameWireLength(0b101), 983152u);
    EXPECT_EQ(c.frameWireLength(0), 80u);
    EXPECT_EQ(c.frameWireLength(uint64_t(1) << 16), 80u + 56u * 7680 + 16);
    EXPECT_EQ(c.frameWireLength(c.allStripsMask()), 80u + 1080u * 7680 + 17 * 16);
    EXPECT_EQ(c.maxFrameWireLength(), 80u + 17u * (64 * 7680 + 16));
    // A change in rows 70-80 is strip 1: one strip of 64 rows.
    EXPECT_EQ(config(1920, 2160, 7680, 64).frameWireLength(2), 80u + 64u * 7680 + 16);
}

TEST(CableWire, FrameHeaderAndAckBodies)
{
    CableFrameHeader h { 7, 6, 0x5, 1.5, 2.5, 3.25, 0xABCDEF, 1 };
    const auto bytes = h.encode();
    EXPECT_EQ(bytes[0], 7);
    EXPECT_EQ(bytes[8], 6);
    EXPECT_EQ(bytes[16], 5);
    EXPECT_EQ(bytes[56], 1);
    EXPECT_EQ(CableFrameHeader::decode(bytes.data()), h);
    const CableAck ack { 42, 9.5, 1 };
    const auto a = ack.encode();
    const std::string text(reinterpret_cast<const char*>(a.data()), a.size());
    const auto back = CableAck::decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->frameId, 42u);
    EXPECT_EQ(back->recvDone, 9.5);
    EXPECT_EQ(back->status, 1u);
    EXPECT_FALSE(CableAck::decode(text.substr(1)));
}

TEST(CableWire, FrameHashIgnoresPaddingAndSeesPixels)
{
    EXPECT_EQ(cableFrameHash(nullptr, 16, 0, 64), 0x9E3779B97F4A7C15ull);
    const uint32_t w = 17, h = 4, bpr = 4 * w + 12;
    std::vector<unsigned char> a(bpr * h, 0x11), b = a;
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t i = 4 * w; i < bpr; ++i)
            b[r * bpr + i] = 0xEE; // padding only
    EXPECT_EQ(cableFrameHash(a.data(), w, h, bpr), cableFrameHash(b.data(), w, h, bpr));
    b[bpr + 5] ^= 1; // a pixel byte of row 1
    EXPECT_NE(cableFrameHash(a.data(), w, h, bpr), cableFrameHash(b.data(), w, h, bpr));
    // One row of two zero pixels: x = 0 × seed, word 0 → h = (start ^ 0) × fold, h ^= h >> 29.
    std::vector<unsigned char> zero(8, 0);
    uint64_t expect = 0x9E3779B97F4A7C15ull * 0xC4CEB9FE1A85EC53ull;
    expect ^= expect >> 29;
    EXPECT_EQ(cableFrameHash(zero.data(), 2, 1, 8), expect);
}

TEST(CableWire, DirtyRectsToStripMaskTable)
{
    using R = kovra::platform::CaptureRect;
    struct Case {
        std::vector<R> rects;
        uint64_t mask;
    };
    const Case cases[] = {
        { {}, ~uint64_t(0) }, // no report: everything changed
        { { R { 0, 130.5, 10, 0.7 } }, 1u << 2 }, // rows 129-132: strip 2
        { { R { 0, 0, 10, 64 } }, 0b11 }, // rows 0-64 inclusive
        { { R { 0, 5000, 10, 10 } }, 0 }, // below the picture
        { { R { 0, 70, 10, 10 } }, 0b10 },
        { { R { 0, 10, 5, 5 }, R { 0, 1000, 5, 5 } }, 1u | (1u << 15) },
    };
    for (const auto& k : cases)
        EXPECT_EQ(CableHost::dirtyMask(k.rects, 1080, 64), k.mask);
}

TEST(CableWire, ChangedStripsIgnoresPadding)
{
    const CableConfig c = config(20, 40, 20 * 4 + 16, 8);
    std::vector<unsigned char> a(size_t(c.bytesPerRow) * c.height, 3), b = a;
    for (uint32_t r = 0; r < c.height; ++r)
        b[r * c.bytesPerRow + 80 + 3] = 9; // padding
    EXPECT_EQ(CableHost::changedStrips(a.data(), b.data(), c, nullptr), 0u);
    b[17 * c.bytesPerRow + 4] = 1; // row 17: strip 2
    b[39 * c.bytesPerRow] = 1; // last row: strip 4
    EXPECT_EQ(CableHost::changedStrips(a.data(), b.data(), c, nullptr), 0b10100u);
    const CableConfig tight = config(20, 40, 80, 8);
    std::vector<unsigned char> x(80 * 40, 0), y = x;
    y[80 * 8] = 1;
    EXPECT_EQ(CableHost::changedStrips(x.data(), y.data(), tight, nullptr), 0b10u);
}
