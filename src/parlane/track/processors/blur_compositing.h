#pragma once
// The picture work of the background blur: the blur scale, a Gaussian blur with clamped edges, mask
// scaling and the mask blend, on packed BGRA pictures. No I/O, no threads.

#include "platform/person_segmentation.h"
#include "platform/pixel_buffer.h"

namespace parlane {

// Scale at which a W × H picture is blurred: 1 ÷ ((min(W, H) ÷ relativeSize) × downscaleFactor),
// i.e. 540 ÷ min(W, H) with the standard values; 1 when that is not below 1.
double blurScale(double width, double height, double relativeSize = 1080.0, double downscaleFactor = 2.0);

// Gaussian blur of a BGRA picture with standard deviation `radius` in pixels; samples beyond the
// edges repeat the edge pixels. In place.
void gaussianBlurBgra(kovra::platform::PixelBuffer& picture, double radius);

// The mask stretched (bilinear) to `width` × `height`.
kovra::platform::PersonMask scaleMask(const kovra::platform::PersonMask& mask, int width, int height);

// out = sharp × mask + background × (1 − mask), per channel; all three pictures BGRA of one size and
// the mask of that size. False when sizes or formats differ.
bool blendWithMask(const kovra::platform::PixelBuffer& sharp, const kovra::platform::PixelBuffer& background,
    const kovra::platform::PersonMask& mask, kovra::platform::PixelBuffer& out);

} // namespace parlane
