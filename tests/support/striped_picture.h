#pragma once
// A 320x240 BGRA test picture for video tests: vertical stripes that move with `n`, so consecutive
// pictures differ and an encoder has real content to code.

#include "platform/pixel_buffer.h"

#include <cstdint>

namespace kovra::test {

inline kovra::platform::PixelBuffer::Ptr stripedPicture(int n)
{
    auto buffer = kovra::platform::PixelBuffer::create(320, 240, kovra::platform::PixelFormat::Bgra);
    auto* data = buffer->planeData(0);
    const int stride = buffer->planeStride(0);
    for (int y = 0; y < 240; ++y) {
        for (int x = 0; x < 320; ++x) {
            auto* pixel = data + y * stride + x * 4;
            pixel[0] = ((x + n * 8) / 32) % 2 ? 220 : 20;
            pixel[1] = static_cast<std::uint8_t>(y);
            pixel[2] = static_cast<std::uint8_t>(n);
            pixel[3] = 255;
        }
    }
    return buffer;
}

} // namespace kovra::test
