#pragma once
// Decoded three-plane YUV pictures to packed BGRA for display, fast enough for 1080p60 on one
// core: fixed-point BT.709, chroma of a halved picture taken from the nearest sample.

#include "platform/pixel_buffer.h"

#include <cstdint>

namespace parlane {

/// Whether `format` is one the fast conversion takes: three planes, 8-bit or 10-bit in 16-bit words,
/// 4:2:0 or 4:4:4, either range.
bool convertsToBgra(kovra::platform::PixelFormat format);

/// Converts `src` onto `bgra` (a BGRA buffer of the same size). False, with nothing written, when
/// the format is not taken or the sizes differ.
bool convertToBgra(const kovra::platform::PixelBuffer& src, kovra::platform::PixelBuffer& bgra);

/// The same conversion, with the same result, cut into horizontal bands on the process's shared
/// conversion threads (one per usable core) for pictures of 720p and more; on the caller's thread
/// alone while another caller has those threads.
bool convertToBgraInBands(const kovra::platform::PixelBuffer& src, kovra::platform::PixelBuffer& bgra);

} // namespace parlane
