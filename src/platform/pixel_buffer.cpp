#include "platform/pixel_buffer.h"

#include "platform/bgra_to_yuv.h"
#include "platform/linux/libav_pixel_format.h"
#include "platform/slice_workers.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace kovra::platform {

namespace {

struct FormatRow {
    PixelFormatInfo info;
    AVPixelFormat av;
};

// The one table of pixel formats and FFmpeg's nearest equivalents.
// clang-format off
constexpr FormatRow kFormats[] = {
    //  format                   name        planes bps sx sy depth full   rgb     FFmpeg
    {{PixelFormat::Bgra,         "BGRA",        1,   1, 0, 0,  8,  true,  true},  AV_PIX_FMT_BGRA},
    {{PixelFormat::Nv12Video,    "NV12",        2,   1, 1, 1,  8,  false, false}, AV_PIX_FMT_NV12},
    {{PixelFormat::Nv12Full,     "NV12F",       2,   1, 1, 1,  8,  true,  false}, AV_PIX_FMT_NV12},
    {{PixelFormat::I420Video,    "I420",        3,   1, 1, 1,  8,  false, false}, AV_PIX_FMT_YUV420P},
    {{PixelFormat::I420Full,     "I420F",       3,   1, 1, 1,  8,  true,  false}, AV_PIX_FMT_YUV420P},
    {{PixelFormat::P010Video,    "P010",        2,   2, 1, 1, 10,  false, false}, AV_PIX_FMT_P010LE},
    {{PixelFormat::P010Full,     "P010F",       2,   2, 1, 1, 10,  true,  false}, AV_PIX_FMT_P010LE},
    {{PixelFormat::Nv24Video,    "NV24",        2,   1, 0, 0,  8,  false, false}, AV_PIX_FMT_NV24},
    {{PixelFormat::Nv24Full,     "NV24F",       2,   1, 0, 0,  8,  true,  false}, AV_PIX_FMT_NV24},
    {{PixelFormat::P410Video,    "P410",        2,   2, 0, 0, 10,  false, false}, AV_PIX_FMT_P410LE},
    {{PixelFormat::P410Full,     "P410F",       2,   2, 0, 0, 10,  true,  false}, AV_PIX_FMT_P410LE},
    {{PixelFormat::I444Video,    "I444",        3,   1, 0, 0,  8,  false, false}, AV_PIX_FMT_YUV444P},
    {{PixelFormat::I444P10Video, "I444P10",     3,   2, 0, 0, 10,  false, false}, AV_PIX_FMT_YUV444P10LE},
    {{PixelFormat::I420P10Video, "I420P10",     3,   2, 1, 1, 10,  false, false}, AV_PIX_FMT_YUV420P10LE},
};
// clang-format on

const FormatRow* findRow(PixelFormat format)
{
    for (const auto& row : kFormats) {
        if (row.info.format == format)
            return &row;
    }
    return nullptr;
}

constexpr int kAlign = 64;
constexpr int kMaxSide = 16384;

int alignUp(int v)
{
    return (v + kAlign - 1) / kAlign * kAlign;
}

// Components stored per sample position in a plane.
int componentsInPlane(const PixelFormatInfo& info, int plane)
{
    if (info.isRgb)
        return 4;
    if (plane == 0)
        return 1;
    return info.planes == 2 ? 2 : 1;
}

int planeWidth(const PixelFormatInfo& info, int width, int plane)
{
    if (plane == 0)
        return width;
    return (width + (1 << info.chromaShiftX) - 1) >> info.chromaShiftX;
}

int planeHeight(const PixelFormatInfo& info, int height, int plane)
{
    if (plane == 0)
        return height;
    return (height + (1 << info.chromaShiftY) - 1) >> info.chromaShiftY;
}

int rowBytes(const PixelFormatInfo& info, int width, int plane)
{
    return planeWidth(info, width, plane) * componentsInPlane(info, plane) * info.bytesPerSample;
}

// Layout of a fresh buffer: planes back to back, strides aligned.
std::vector<PixelPlane> layout(const PixelFormatInfo& info, int width, int height, size_t& total)
{
    std::vector<PixelPlane> planes;
    total = 0;
    for (int p = 0; p < info.planes; ++p) {
        PixelPlane plane;
        plane.width = planeWidth(info, width, p);
        plane.height = planeHeight(info, height, p);
        plane.stride = alignUp(rowBytes(info, width, p));
        total += size_t(plane.stride) * size_t(plane.height);
        planes.push_back(plane);
    }
    return planes;
}

uint8_t* allocateStorage(size_t total)
{
    // Spare bytes at the end let SIMD code read a little past the last row.
    const size_t size = (total + 2 * kAlign + kAlign - 1) / kAlign * kAlign;
    return static_cast<uint8_t*>(std::aligned_alloc(kAlign, size));
}

void assignPointers(std::vector<PixelPlane>& planes, uint8_t* storage)
{
    uint8_t* at = storage;
    for (auto& plane : planes) {
        plane.data = at;
        at += size_t(plane.stride) * size_t(plane.height);
    }
}

bool validSize(int width, int height)
{
    return width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide;
}

} // namespace

std::optional<PixelFormatInfo> pixelFormatInfo(PixelFormat format)
{
    if (const auto* row = findRow(format))
        return row->info;
    return std::nullopt;
}

bool isKnownPixelFormat(uint32_t code)
{
    return findRow(PixelFormat(code)) != nullptr;
}

std::string fourCCString(uint32_t code)
{
    char text[5] = { char(code >> 24), char(code >> 16), char(code >> 8), char(code), 0 };
    bool printable = std::all_of(text, text + 4, [](char c) { return c >= '!' && c <= '~'; });
    if (printable)
        return std::string(text, 4);
    char hex[11];
    std::snprintf(hex, sizeof hex, "0x%08x", code);
    return hex;
}

AVPixelFormat toAvPixelFormat(PixelFormat format)
{
    const auto* row = findRow(format);
    return row ? row->av : AV_PIX_FMT_NONE;
}

std::optional<PixelFormat> fromAvPixelFormat(AVPixelFormat format, bool fullRange)
{
    const FormatRow* fallback = nullptr;
    for (const auto& row : kFormats) {
        if (row.av != format)
            continue;
        if (row.info.fullRange == fullRange || row.info.isRgb)
            return row.info.format;
        if (!fallback)
            fallback = &row;
    }
    if (fallback)
        return fallback->info.format;
    return std::nullopt;
}

void quietCodecLogs()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// ---- PixelBuffer ----

PixelBuffer::Ptr PixelBuffer::create(int width, int height, PixelFormat format)
{
    const auto* row = findRow(format);
    if (!row || !validSize(width, height))
        return nullptr;
    size_t total = 0;
    auto planes = layout(row->info, width, height, total);
    uint8_t* storage = allocateStorage(total);
    if (!storage)
        return nullptr;
    assignPointers(planes, storage);
    Ptr buffer(new PixelBuffer());
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->format_ = format;
    buffer->info_ = row->info;
    buffer->planes_ = std::move(planes);
    buffer->storage_ = storage;
    return buffer;
}

PixelBuffer::Ptr PixelBuffer::wrap(int width, int height, PixelFormat format,
    const std::vector<PixelPlane>& planes, std::function<void()> release)
{
    const auto* row = findRow(format);
    if (!row || !validSize(width, height) || int(planes.size()) != row->info.planes)
        return nullptr;
    std::vector<PixelPlane> described;
    for (int p = 0; p < row->info.planes; ++p) {
        const auto& given = planes[size_t(p)];
        if (!given.data || given.stride < rowBytes(row->info, width, p))
            return nullptr;
        PixelPlane plane = given;
        plane.width = planeWidth(row->info, width, p);
        plane.height = planeHeight(row->info, height, p);
        described.push_back(plane);
    }
    Ptr buffer(new PixelBuffer());
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->format_ = format;
    buffer->info_ = row->info;
    buffer->planes_ = std::move(described);
    buffer->release_ = std::move(release);
    return buffer;
}

PixelBuffer::~PixelBuffer()
{
    if (release_)
        release_();
    std::free(storage_);
}

int PixelBuffer::planeRowBytes(int index) const
{
    return rowBytes(info_, width_, index);
}

bool PixelBuffer::copyFrom(const PixelBuffer& other)
{
    if (other.width_ != width_ || other.height_ != height_ || other.format_ != format_)
        return false;
    for (int p = 0; p < planeCount(); ++p) {
        const auto& from = other.planes_[size_t(p)];
        const auto& to = planes_[size_t(p)];
        const size_t bytes = size_t(planeRowBytes(p));
        for (int y = 0; y < to.height; ++y)
            std::memcpy(
                to.data + size_t(y) * size_t(to.stride), from.data + size_t(y) * size_t(from.stride), bytes);
    }
    return true;
}

void PixelBuffer::fillBlack()
{
    if (info_.isRgb) {
        const auto& plane = planes_[0];
        for (int y = 0; y < plane.height; ++y) {
            uint8_t* row = plane.data + size_t(y) * size_t(plane.stride);
            for (int x = 0; x < width_; ++x) {
                row[4 * x + 0] = 0;
                row[4 * x + 1] = 0;
                row[4 * x + 2] = 0;
                row[4 * x + 3] = 255;
            }
        }
        return;
    }
    const int shift = info_.bitDepth - 8;
    const int lumaBlack = (info_.fullRange ? 0 : 16) << shift;
    const int chromaMid = 128 << shift;
    // Bi-planar 10-bit formats keep samples in the high bits of each 16-bit word.
    const bool highBits = info_.bytesPerSample == 2 && info_.planes == 2;
    for (int p = 0; p < planeCount(); ++p) {
        const auto& plane = planes_[size_t(p)];
        int value = p == 0 ? lumaBlack : chromaMid;
        if (highBits)
            value <<= 16 - info_.bitDepth;
        const int samples = planeRowBytes(p) / info_.bytesPerSample;
        for (int y = 0; y < plane.height; ++y) {
            uint8_t* row = plane.data + size_t(y) * size_t(plane.stride);
            if (info_.bytesPerSample == 1) {
                std::memset(row, value, size_t(samples));
            } else {
                for (int i = 0; i < samples; ++i) {
                    row[2 * i] = uint8_t(value & 0xff);
                    row[2 * i + 1] = uint8_t(value >> 8);
                }
            }
        }
    }
}

std::vector<uint8_t> PixelBuffer::planeBytes() const
{
    size_t total = 0;
    for (const auto& plane : planes_)
        total += size_t(plane.stride) * size_t(plane.height);
    std::vector<uint8_t> bytes(total);
    size_t at = 0;
    for (const auto& plane : planes_) {
        const size_t size = size_t(plane.stride) * size_t(plane.height);
        std::memcpy(bytes.data() + at, plane.data, size);
        at += size;
    }
    return bytes;
}

PixelBuffer::Ptr PixelBuffer::fromPlaneBytes(
    const uint8_t* bytes, size_t size, int width, int height, PixelFormat format)
{
    auto buffer = create(width, height, format);
    if (!buffer)
        return nullptr;
    size_t at = 0;
    for (const auto& plane : buffer->planes_) {
        const size_t planeSize = size_t(plane.stride) * size_t(plane.height);
        if (!bytes || size - at < planeSize)
            return nullptr;
        std::memcpy(plane.data, bytes + at, planeSize);
        at += planeSize;
    }
    return buffer;
}

// ---- PixelBufferPool ----

struct PixelBufferPool::Shared {
    std::mutex mutex;
    std::vector<uint8_t*> free;
    int inUse = 0;
    int maxBuffers = 0;
    int keepFree = 0;
    size_t total = 0;
    std::vector<PixelPlane> planes;

    ~Shared()
    {
        for (auto* storage : free)
            std::free(storage);
    }
};

PixelBufferPool::Ptr PixelBufferPool::create(
    int width, int height, PixelFormat format, int maxBuffers, int keepFree)
{
    const auto* row = findRow(format);
    if (!row || !validSize(width, height))
        return nullptr;
    Ptr pool(new PixelBufferPool());
    pool->width_ = width;
    pool->height_ = height;
    pool->format_ = format;
    pool->shared_ = std::make_shared<Shared>();
    pool->shared_->maxBuffers = std::max(0, maxBuffers);
    pool->shared_->keepFree = std::max(0, keepFree);
    pool->shared_->planes = layout(row->info, width, height, pool->shared_->total);
    return pool;
}

PixelBuffer::Ptr PixelBufferPool::createBuffer()
{
    uint8_t* storage = nullptr;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->maxBuffers > 0 && shared_->inUse >= shared_->maxBuffers)
            return nullptr;
        if (!shared_->free.empty()) {
            storage = shared_->free.back();
            shared_->free.pop_back();
        }
        ++shared_->inUse;
    }
    if (!storage)
        storage = allocateStorage(shared_->total);
    if (!storage) {
        std::lock_guard lock(shared_->mutex);
        --shared_->inUse;
        return nullptr;
    }
    auto planes = shared_->planes;
    assignPointers(planes, storage);
    PixelBuffer::Ptr buffer(new PixelBuffer());
    buffer->width_ = width_;
    buffer->height_ = height_;
    buffer->format_ = format_;
    buffer->info_ = findRow(format_)->info;
    buffer->planes_ = std::move(planes);
    // Storage goes back to the pool when the buffer dies; freed when the pool keeps enough.
    std::weak_ptr<Shared> weak = shared_;
    buffer->release_ = [weak, storage]() {
        if (auto shared = weak.lock()) {
            std::lock_guard lock(shared->mutex);
            --shared->inUse;
            if (int(shared->free.size()) < shared->keepFree) {
                shared->free.push_back(storage);
                return;
            }
        }
        std::free(storage);
    };
    return buffer;
}

int PixelBufferPool::buffersInUse() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->inUse;
}

int PixelBufferPool::freeBuffers() const
{
    std::lock_guard lock(shared_->mutex);
    return int(shared_->free.size());
}

// ---- PixelTransfer ----

struct PixelTransfer::Impl {
    SwsContext* context = nullptr;
    std::unique_ptr<SliceWorkers> workers;
    std::vector<SwsContext*> sliceContexts; // one per band
    ~Impl()
    {
        workers.reset();
        sws_freeContext(context);
        for (SwsContext* slice : sliceContexts)
            sws_freeContext(slice);
    }
};

void PixelTransfer::setThreads(int threads)
{
    threads = std::clamp(threads, 1, 16);
    if ((impl_->workers ? impl_->workers->count() : 1) == threads)
        return;
    impl_->workers.reset();
    if (threads > 1)
        impl_->workers = std::make_unique<SliceWorkers>(threads);
}

PixelTransfer::PixelTransfer()
    : impl_(std::make_unique<Impl>())
{
}

PixelTransfer::~PixelTransfer() = default;

bool PixelTransfer::transfer(const PixelBuffer& src, PixelBuffer& dst, std::optional<PixelRect> crop)
{
    const AVPixelFormat srcFormat = toAvPixelFormat(src.format());
    const AVPixelFormat dstFormat = toAvPixelFormat(dst.format());
    if (srcFormat == AV_PIX_FMT_NONE || dstFormat == AV_PIX_FMT_NONE)
        return false;

    PixelRect rect { 0, 0, src.width(), src.height() };
    if (crop) {
        rect = *crop;
        const auto& info = src.info();
        if (info.chromaShiftX)
            rect.x &= ~1;
        if (info.chromaShiftY)
            rect.y &= ~1;
        if (rect.x < 0 || rect.y < 0 || rect.width < 1 || rect.height < 1 || rect.x + rect.width > src.width()
            || rect.y + rect.height > src.height())
            return false;
    }

    const uint8_t* srcData[4] = {};
    int srcStride[4] = {};
    for (int p = 0; p < src.planeCount(); ++p) {
        const auto& info = src.info();
        const int x = p == 0 ? rect.x : rect.x >> info.chromaShiftX;
        const int y = p == 0 ? rect.y : rect.y >> info.chromaShiftY;
        const int bytesPerPixel = componentsInPlane(info, p) * info.bytesPerSample;
        srcData[p]
            = src.planeData(p) + size_t(y) * size_t(src.planeStride(p)) + size_t(x) * size_t(bytesPerPixel);
        srcStride[p] = src.planeStride(p);
    }
    uint8_t* dstData[4] = {};
    int dstStride[4] = {};
    for (int p = 0; p < dst.planeCount(); ++p) {
        dstData[p] = dst.planeData(p);
        dstStride[p] = dst.planeStride(p);
    }

    const int bands = impl_->workers ? impl_->workers->count() : 1;
    if (src.format() == PixelFormat::Bgra && convertsFromBgra(dst.format()) && rect.width == dst.width()
        && rect.height == dst.height()) {
        // The screen's pictures on their way to an encoder: our own converter, in SIMD, instead of
        // the scaler's exact path with its full-chroma filter.
        const int band = bands > 1 && rect.height >= 32 * bands ? ((rect.height + bands - 1) / bands + 1) & ~1
                                                                : rect.height;
        if (band == rect.height)
            return convertFromBgra(srcData[0], srcStride[0], rect.width, rect.height, dst, 0, rect.height);
        std::vector<int> done(size_t(bands), 1);
        impl_->workers->run([&](int i) {
            const int y0 = i * band;
            if (y0 < rect.height
                && !convertFromBgra(srcData[0], srcStride[0], rect.width, rect.height, dst, y0,
                    std::min(rect.height, y0 + band)))
                done[size_t(i)] = 0;
        });
        return std::all_of(done.begin(), done.end(), [](int ok) { return ok != 0; });
    }

    // Full chroma in and out keeps 4:4:4 pictures sharp; accurate rounding keeps round trips exact.
    const int flags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
    if (bands > 1 && rect.width == dst.width() && rect.height == dst.height() && rect.height >= 32 * bands) {
        // Without scaling, horizontal bands (of even height, so chroma rows stay whole) convert
        // independently, each with its own scaler.
        impl_->sliceContexts.resize(size_t(bands), nullptr);
        const int band = ((rect.height + bands - 1) / bands + 1) & ~1;
        std::vector<int> done(size_t(bands), 1);
        impl_->workers->run([&](int i) {
            const int y0 = i * band;
            const int h = std::min(band, rect.height - y0);
            if (h <= 0)
                return;
            SwsContext*& context = impl_->sliceContexts[size_t(i)];
            context = sws_getCachedContext(context, rect.width, h, srcFormat, rect.width, h, dstFormat, flags,
                nullptr, nullptr, nullptr);
            if (!context) {
                done[size_t(i)] = 0;
                return;
            }
            sws_setColorspaceDetails(context, coefficients, src.info().fullRange ? 1 : 0, coefficients,
                dst.info().fullRange ? 1 : 0, 0, 1 << 16, 1 << 16);
            const uint8_t* from[4] = {};
            uint8_t* to[4] = {};
            for (int p = 0; p < src.planeCount(); ++p)
                from[p]
                    = srcData[p] + size_t(p == 0 ? y0 : y0 >> src.info().chromaShiftY) * size_t(srcStride[p]);
            for (int p = 0; p < dst.planeCount(); ++p)
                to[p]
                    = dstData[p] + size_t(p == 0 ? y0 : y0 >> dst.info().chromaShiftY) * size_t(dstStride[p]);
            done[size_t(i)] = sws_scale(context, from, srcStride, 0, h, to, dstStride) > 0 ? 1 : 0;
        });
        return std::all_of(done.begin(), done.end(), [](int ok) { return ok != 0; });
    }
    impl_->context = sws_getCachedContext(impl_->context, rect.width, rect.height, srcFormat, dst.width(),
        dst.height(), dstFormat, flags, nullptr, nullptr, nullptr);
    if (!impl_->context)
        return false;
    sws_setColorspaceDetails(impl_->context, coefficients, src.info().fullRange ? 1 : 0, coefficients,
        dst.info().fullRange ? 1 : 0, 0, 1 << 16, 1 << 16);
    const int rows = sws_scale(impl_->context, srcData, srcStride, 0, rect.height, dstData, dstStride);
    return rows > 0;
}

PixelBuffer::Ptr PixelTransfer::convert(const PixelBuffer& src, PixelFormat format, int width, int height)
{
    auto dst = PixelBuffer::create(width, height, format);
    if (!dst || !transfer(src, *dst))
        return nullptr;
    return dst;
}

} // namespace kovra::platform
