// Capture stamps: a 16-bit number written into the top-left corner of a captured BGRA picture
// (16 blocks of 16×16 pixels, bit 0 leftmost, white for a set bit) and read back from the decoded
// picture, whatever its pixel format and however far the sender scaled it down.
#pragma once

#include "platform/pixel_buffer.h"

#include <cstdint>
#include <optional>

namespace kovra::glass {

/// Writes `n` into a BGRA picture at least 256×16 pixels; false (nothing written) otherwise.
bool writeStamp(platform::PixelBuffer& bgra, uint16_t n);

/// Reads the stamp from `picture`, a scaled copy of a `sourceWidth` × `sourceHeight` capture;
/// nothing when the picture is too small or a block is neither clearly dark nor clearly bright.
std::optional<uint16_t> readStamp(const platform::PixelBuffer& picture, int sourceWidth, int sourceHeight);

/// The same on an 8-bit luma plane of `width` × `height` samples.
std::optional<uint16_t> readStampLuma(
    const uint8_t* luma, int stride, int width, int height, int sourceWidth, int sourceHeight);

} // namespace kovra::glass
