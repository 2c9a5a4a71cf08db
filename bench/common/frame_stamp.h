// Frame numbers written into the picture, so a receiver can tell which pushed frame it decoded.
#pragma once

#include "webrtc/video_frame.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kovra::bench {

/// Writes `n` into the first luma rows as 16 blocks of 16x16 (black/white bits).
inline void stamp(webrtc::PlanarBuffer& b, uint32_t n)
{
    for (int bit = 0; bit < 16; ++bit)
        for (int y = 0; y < 16; ++y)
            std::fill_n(b.mutablePlaneData(0) + size_t(y) * b.planeStride(0) + bit * 16, 16,
                uint8_t((n >> bit) & 1 ? 235 : 16));
}

/// Writes `n` the same way into a 32-bit BGRx/BGRA picture (white/black, luma 235/16 once converted).
inline void stampBgrx(uint8_t* data, size_t stride, uint32_t n)
{
    for (int bit = 0; bit < 16; ++bit)
        for (int y = 0; y < 16; ++y)
            std::fill_n(
                data + size_t(y) * stride + size_t(bit) * 16 * 4, 16 * 4, uint8_t((n >> bit) & 1 ? 255 : 0));
}

/// Reads the number from the top-left luma blocks of an 8-bit plane.
inline uint32_t readStampLuma(const uint8_t* luma, size_t stride)
{
    uint32_t n = 0;
    for (int bit = 0; bit < 16; ++bit)
        if (luma[size_t(8) * stride + size_t(bit) * 16 + 8] > 128)
            n |= 1u << bit;
    return n;
}

/// Reads back the number stamp() wrote, from the centre of each block.
inline uint32_t readStamp(const webrtc::VideoFrameBuffer& b)
{
    auto i420 = b.toI420();
    return readStampLuma(i420->planeData(0), size_t(i420->planeStride(0)));
}

} // namespace kovra::bench
