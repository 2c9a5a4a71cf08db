#pragma once
// Pixel buffers: pictures in memory with a four-character pixel format code, shared between
// capture, encode, decode and views; a recycling pool; format conversion and scaling.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

constexpr uint32_t fourCharCode(const char (&s)[5])
{
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8)
        | uint32_t(uint8_t(s[3]));
}

// Pixel formats by their four-character codes. Codes that exist on the original platform keep
// its values; the planar 4:4:4 and 10-bit planar ones are ours (what software decoders give).
enum class PixelFormat : uint32_t {
    Bgra = fourCharCode("BGRA"), // packed 32-bit B, G, R, A
    Nv12Video = fourCharCode("420v"), // 4:2:0 bi-planar (Y, interleaved CbCr), video range
    Nv12Full = fourCharCode("420f"), // same, full range
    I420Video = fourCharCode("y420"), // 4:2:0 three planes Y, Cb, Cr, video range
    I420Full = fourCharCode("f420"), // same, full range
    P010Video = fourCharCode("x420"), // 10-bit 4:2:0 bi-planar, samples in the high bits
    P010Full = fourCharCode("xf20"),
    Nv24Video = fourCharCode("444v"), // 4:4:4 bi-planar 8-bit
    Nv24Full = fourCharCode("444f"),
    P410Video = fourCharCode("x444"), // 10-bit 4:4:4 bi-planar, samples in the high bits
    P410Full = fourCharCode("xf44"),
    I444Video = fourCharCode("y444"), // 4:4:4 three planes, 8-bit
    I444P10Video = fourCharCode("y4aa"), // 4:4:4 three planes, 10-bit in the low bits of 16-bit LE
    I420P10Video = fourCharCode("y2aa"), // 4:2:0 three planes, 10-bit in the low bits of 16-bit LE
};

// Description of one pixel format (the table lives in pixel_buffer.cpp).
struct PixelFormatInfo {
    PixelFormat format;
    const char* name; // short name, e.g. "NV12"
    int planes; // 1 for packed formats
    int bytesPerSample; // 1 or 2 (per component)
    int chromaShiftX; // 1 for 4:2:0 (halved width), 0 for 4:4:4 and packed
    int chromaShiftY;
    int bitDepth; // 8 or 10
    bool fullRange; // RGB counts as full range
    bool isRgb;
};

// Known format info, or nullopt for a code not in the table.
std::optional<PixelFormatInfo> pixelFormatInfo(PixelFormat format);
// True when `code` is one of the formats above.
bool isKnownPixelFormat(uint32_t code);
// The code's four bytes, most significant first, when all are printable ("!".."~"); else "0x%08x".
std::string fourCCString(uint32_t code);

// One plane of a picture: `data` points at the first row; rows are `stride` bytes apart.
struct PixelPlane {
    uint8_t* data = nullptr;
    int stride = 0; // bytes per row, including padding
    int width = 0; // samples per row (interleaved CbCr planes count pairs)
    int height = 0; // rows
    int bytesPerRow() const { return stride; }
};

// A picture in memory. Held through std::shared_ptr; the memory is freed (or returned to its pool)
// when the last holder lets go. Not synchronised: one writer fills it, then readers share it.
class PixelBuffer {
public:
    using Ptr = std::shared_ptr<PixelBuffer>;

    // New buffer with rows aligned for SIMD; nullptr for an unknown format or a side outside 1..16384.
    static Ptr create(int width, int height, PixelFormat format);
    // Wraps memory owned elsewhere; `release` runs when the buffer goes away. Planes must match the
    // format's plane count. nullptr when they do not.
    static Ptr wrap(int width, int height, PixelFormat format, const std::vector<PixelPlane>& planes,
        std::function<void()> release);

    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    PixelFormat format() const { return format_; }
    uint32_t formatCode() const { return uint32_t(format_); }
    const PixelFormatInfo& info() const { return info_; }
    int planeCount() const { return int(planes_.size()); }
    const PixelPlane& plane(int index) const { return planes_.at(size_t(index)); }
    uint8_t* planeData(int index) const { return planes_.at(size_t(index)).data; }
    int planeStride(int index) const { return planes_.at(size_t(index)).stride; }
    // Bytes of the row-wise payload (width × bytes per sample × components), without row padding.
    int planeRowBytes(int index) const;

    // Copies the pixels of `other` (same size and format) into this buffer. False on mismatch.
    bool copyFrom(const PixelBuffer& other);
    // Fills every plane with black (video or full range, per format).
    void fillBlack();

    // Plane-wise bytes: every plane's rows one after the other, `stride` bytes per row.
    std::vector<uint8_t> planeBytes() const;
    // New buffer filled from plane-wise bytes with the strides of a fresh buffer; nullptr when
    // `bytes` is shorter than the planes need (nothing is read past its end).
    static Ptr fromPlaneBytes(const uint8_t* bytes, size_t size, int width, int height, PixelFormat format);

private:
    PixelBuffer() = default;
    friend class PixelBufferPool;

    int width_ = 0;
    int height_ = 0;
    PixelFormat format_ = PixelFormat::Bgra;
    PixelFormatInfo info_ {};
    std::vector<PixelPlane> planes_;
    uint8_t* storage_ = nullptr; // owned storage, or null when wrapped
    std::function<void()> release_;
};

// Recycles buffers of one size and format. Thread-safe. Buffers handed out keep the pool's storage
// alive; a buffer released after the pool is gone is simply freed.
class PixelBufferPool {
public:
    using Ptr = std::shared_ptr<PixelBufferPool>;

    // `maxBuffers` 0 means no limit on buffers in use; `keepFree` bounds idle buffers kept for reuse.
    static Ptr create(int width, int height, PixelFormat format, int maxBuffers = 0, int keepFree = 6);

    // A buffer from the pool (contents undefined), or nullptr when `maxBuffers` are in use.
    PixelBuffer::Ptr createBuffer();

    int width() const { return width_; }
    int height() const { return height_; }
    PixelFormat format() const { return format_; }
    int buffersInUse() const;
    int freeBuffers() const;

private:
    struct Shared;
    PixelBufferPool() = default;
    int width_ = 0;
    int height_ = 0;
    PixelFormat format_ = PixelFormat::Bgra;
    std::shared_ptr<Shared> shared_;
};

// Rectangle in pixels of a source picture.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PixelRect&) const = default;
};

// Converts and scales between any two formats of the table (the VideoToolbox pixel transfer
// session). Keeps one scaler context for the last shape. YUV uses BT.709 coefficients; the range
// follows each format. Not thread-safe: one per thread.
class PixelTransfer {
public:
    PixelTransfer();
    ~PixelTransfer();
    PixelTransfer(const PixelTransfer&) = delete;
    PixelTransfer& operator=(const PixelTransfer&) = delete;

    // Converts `src` (or its `crop` rectangle) onto the whole of `dst`, scaling as needed.
    // Crop origins on subsampled formats are rounded down to even. False when a format is unknown
    // or the crop lies outside the source.
    bool transfer(const PixelBuffer& src, PixelBuffer& dst, std::optional<PixelRect> crop = std::nullopt);

    // Converts pictures of the same size in `threads` horizontal bands at once (1, the default:
    // on the caller's thread only). Band edges of a 4:2:0 target may round chroma differently
    // from a one-band conversion, so exact round trips keep one thread.
    void setThreads(int threads);

    // New buffer of `width` × `height` in `format` with `src` converted into it, or nullptr.
    PixelBuffer::Ptr convert(const PixelBuffer& src, PixelFormat format, int width, int height);
    PixelBuffer::Ptr convert(const PixelBuffer& src, PixelFormat format)
    {
        return convert(src, format, src.width(), src.height());
    }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kovra::platform
