#pragma once
// Internal to the screen capture backends: turning a captured BGRA source picture into a stream's
// output picture (crop, placement, scaling, pixel format) and its changed areas.

#include "platform/pixel_buffer.h"
#include "platform/screen_capture.h"

#include <vector>

namespace kovra::platform {

// Intersection of two rectangles; empty when they do not meet.
CaptureRect intersectRects(const CaptureRect& a, const CaptureRect& b);

// The part of a `sourceWidth` × `sourceHeight` source a configuration captures, on whole pixels;
// empty when its source rectangle lies outside the source.
CaptureRect effectiveCrop(const StreamConfiguration& configuration, int sourceWidth, int sourceHeight);

// Changed areas of the source (source points) as areas of the output picture.
std::vector<CaptureRect> dirtyRectsInPicture(
    const std::vector<CaptureRect>& sourceDirty, const CaptureRect& crop, double scale);

// Output pictures of one stream from a pool of `queueDepth` buffers. Capture thread only.
class OutputComposer {
public:
    enum class Result { ok, dropped, failed };
    // Fills `picture` with `crop` of `source` placed at the origin; `placement` tells where.
    // `dropped` when consumers hold every buffer of the pool.
    Result compose(const PixelBuffer& source, const StreamConfiguration& configuration,
        const CaptureRect& crop, PixelBuffer::Ptr& picture, ContentPlacement& placement);

private:
    PixelBufferPool::Ptr pool_;
    PixelTransfer transfer_;
};

} // namespace kovra::platform
