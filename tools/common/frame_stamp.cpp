#include "frame_stamp.h"

#include <algorithm>
#include <functional>

namespace kovra::glass {

namespace {

constexpr int kBits = 16;
constexpr int kBlock = 16;

// Reads the 16 block centres through `lumaAt`, mapping source coordinates to the picture's.
std::optional<uint16_t> readBlocks(
    int width, int height, int sourceWidth, int sourceHeight, const std::function<int(int, int)>& lumaAt)
{
    if (width <= 0 || height <= 0 || sourceWidth < kBits * kBlock || sourceHeight < kBlock)
        return std::nullopt;
    // Blocks smaller than 2 pixels cannot be told apart after compression.
    if (int64_t(width) * kBlock < int64_t(sourceWidth) * 2
        || int64_t(height) * kBlock < int64_t(sourceHeight) * 2)
        return std::nullopt;
    const int y = int(int64_t(kBlock / 2) * height / sourceHeight);
    uint16_t value = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        const int x = int(int64_t(bit * kBlock + kBlock / 2) * width / sourceWidth);
        const int luma = lumaAt(std::min(x, width - 1), std::min(y, height - 1));
        if (luma > 160)
            value |= uint16_t(1u << bit);
        else if (luma >= 96)
            return std::nullopt;
    }
    return value;
}

} // namespace

bool writeStamp(platform::PixelBuffer& bgra, uint16_t n)
{
    if (bgra.format() != platform::PixelFormat::Bgra || bgra.width() < kBits * kBlock
        || bgra.height() < kBlock)
        return false;
    for (int y = 0; y < kBlock; ++y) {
        uint8_t* row = bgra.planeData(0) + size_t(y) * size_t(bgra.planeStride(0));
        for (int bit = 0; bit < kBits; ++bit)
            std::fill_n(row + size_t(bit) * kBlock * 4, kBlock * 4, uint8_t((n >> bit) & 1 ? 255 : 0));
    }
    return true;
}

std::optional<uint16_t> readStampLuma(
    const uint8_t* luma, int stride, int width, int height, int sourceWidth, int sourceHeight)
{
    if (!luma)
        return std::nullopt;
    return readBlocks(width, height, sourceWidth, sourceHeight,
        [&](int x, int y) { return int(luma[size_t(y) * size_t(stride) + size_t(x)]); });
}

std::optional<uint16_t> readStamp(const platform::PixelBuffer& picture, int sourceWidth, int sourceHeight)
{
    using platform::PixelFormat;
    const auto& info = picture.info();
    const uint8_t* base = picture.planeData(0);
    const size_t stride = size_t(picture.planeStride(0));
    if (!base)
        return std::nullopt;
    if (info.isRgb) {
        return readBlocks(picture.width(), picture.height(), sourceWidth, sourceHeight, [&](int x, int y) {
            const uint8_t* p = base + size_t(y) * stride + size_t(x) * 4;
            return (p[0] + 2 * p[1] + p[2]) / 4;
        });
    }
    if (info.bytesPerSample == 1)
        return readStampLuma(base, int(stride), picture.width(), picture.height(), sourceWidth, sourceHeight);
    // 10-bit samples in 16-bit little-endian words: bi-planar formats keep them in the high bits.
    const bool highBits = info.planes == 2;
    return readBlocks(picture.width(), picture.height(), sourceWidth, sourceHeight, [&](int x, int y) {
        const uint8_t* p = base + size_t(y) * stride + size_t(x) * 2;
        const int v = p[0] | (p[1] << 8);
        return highBits ? v >> 8 : (v >> 2) & 0xff;
    });
}

} // namespace kovra::glass
