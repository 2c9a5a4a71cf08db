// Conversions between raw bytes, pixel buffers and images, pixel format names, and encode-safe sizes.
#pragma once

#include "parlane/types/dimensions.h"
#include "platform/pixel_buffer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace parlane {

using kovra::platform::PixelBuffer;
using kovra::platform::PixelFormat;

// New buffer holding plane-wise bytes (each plane's rows, `stride` bytes each, plane after plane, in the
// strides of a fresh buffer); nullptr when the format is unknown or `bytes` is shorter than the planes.
PixelBuffer::Ptr pixelBufferFrom(
    const std::vector<std::uint8_t>& bytes, int width, int height, PixelFormat format);
// The plane-wise bytes of a buffer (one allocation).
std::vector<std::uint8_t> dataFrom(const PixelBuffer& buffer);
// A new, empty 32-bit BGRA buffer that renderers accept, or nullptr.
PixelBuffer::Ptr metalPixelBuffer(int width, int height);

// Name of a pixel format code: "kCVPixelFormatType_32BGRA", ..., or "Unknown type".
std::string pixelFormatToString(std::uint32_t code);

// A new BGRA buffer with a planar 4:2:0 picture (I420) converted into it, or nullptr.
PixelBuffer::Ptr i420ToBgraPixelBuffer(const PixelBuffer& i420);

// What a display layer shows: a picture, its format description, no timing (shown on arrival)
// and the display-immediately mark.
struct SampleBuffer {
    struct FormatDescription {
        int width = 0;
        int height = 0;
        std::uint32_t pixelFormat = 0;
        bool operator==(const FormatDescription&) const = default;
    };
    PixelBuffer::Ptr imageBuffer;
    FormatDescription formatDescription;
    // Duration, presentation and decode time: absent is the invalid time.
    std::optional<double> duration;
    std::optional<double> presentationTime;
    std::optional<double> decodeTime;
    bool displayImmediately = false;
};

// A sample buffer that shows `pixelBuffer` at once (the buffer is shared, not copied); for no
// buffer, prints "Cannot create sample buffer" on standard output and gives nothing.
std::optional<SampleBuffer> sampleBufferFrom(const PixelBuffer::Ptr& pixelBuffer);

struct RectF {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const RectF&) const = default;
};

// How an image of `extent` is cropped to the aspect of `target` (centred) and mapped onto it:
// target = crop scaled by (scaleX, scaleY) after moving its origin to zero, then moved to target's origin.
struct CropAndScale {
    RectF crop;
    double scaleX = 1;
    double scaleY = 1;
    RectF result; // where the crop lands
};
CropAndScale computeCropAndScale(const RectF& extent, const RectF& target);

// The image cropped to the target's aspect (centred) and scaled to the target's size; `highQuality`
// picks a smoother (slower) scaler for downsampling. nullptr when the target is empty.
PixelBuffer::Ptr croppedAndScaled(const PixelBuffer& image, const RectF& target, bool highQuality);

// Width and height each rounded up to even and raised to at least 16.
Dimensions toEncodeSafeDimensions(const Dimensions& dimensions);
// Both sides at least 8.
bool isRenderSafe(const Dimensions& dimensions);
// Both sides at least 16.
bool isEncodeSafe(const Dimensions& dimensions);

} // namespace parlane
