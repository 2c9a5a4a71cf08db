#pragma once
// BGRA to planar YUV (BT.709) without scaling, written for the vectoriser: the screen's pictures on
// their way to an encoder. PixelTransfer uses it for the formats it covers.

#include "platform/pixel_buffer.h"

namespace kovra::platform {

/// Whether convertFromBgra writes `format`: 8-bit NV12 and I420 (either range), I444 and I444P10.
bool convertsFromBgra(PixelFormat format);

/// Converts rows [firstRow, endRow) of the `width` × `height` BGRA picture at `bgra` (rows `stride`
/// bytes apart) into the same rows of `dst`, which has that size. 4:2:0 chroma is the mean of each
/// 2 × 2 block; `firstRow` must then be even. False when `dst`'s format or size does not fit.
bool convertFromBgra(
    const uint8_t* bgra, int stride, int width, int height, PixelBuffer& dst, int firstRow, int endRow);

} // namespace kovra::platform
