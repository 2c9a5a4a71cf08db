#include "parlane/codec/bgra_conversion.h"

#include "platform/cpu_cores.h"
#include "platform/slice_workers.h"

#include <algorithm>
#include <cmath>

namespace parlane {

using kovra::platform::PixelBuffer;
using kovra::platform::PixelFormat;

namespace {

constexpr int kShift = 16;
constexpr int32_t kHalf = 1 << (kShift - 1);

// Q16 factors of one sample layout: (Y - yOffset) * yScale is luma in 0..255
// (times 2^16), and (C - cOffset) times each chroma factor is its share of R, G
// or B.
struct Factors {
    int32_t yOffset, cOffset, yScale, crR, cbG, crG, cbB;
};

Factors factors(int bitDepth, bool fullRange)
{
    const double top = double((1 << bitDepth) - 1);
    const double unit = double(1 << (bitDepth - 8));
    const double yScale = fullRange ? 255.0 / top : 255.0 / (219.0 * unit);
    const double cScale = fullRange ? 255.0 / top : 255.0 / (224.0 * unit);
    // BT.709: Kr 0.2126, Kb 0.0722.
    const auto q = [](double v) { return int32_t(std::lround(v * (1 << kShift))); };
    return Factors { fullRange ? 0 : int32_t(16 * unit), int32_t(1 << (bitDepth - 1)), q(yScale),
        q(1.5748 * cScale), q(-0.187324 * cScale), q(-0.468124 * cScale), q(1.8556 * cScale) };
}

// One BGRA pixel from Q16 luma and the chroma shares of R, G and B (rounding
// included).
inline uint32_t pixel(int32_t luma, int32_t r, int32_t g, int32_t b)
{
    r = std::clamp((luma + r) >> kShift, 0, 255);
    g = std::clamp((luma + g) >> kShift, 0, 255);
    b = std::clamp((luma + b) >> kShift, 0, 255);
    return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16 | 0xff000000u;
}

// Pixels are written as little-endian 32-bit words (B in the lowest byte).
// Chroma shares are worked out once per chroma sample; the loops are written
// for the vectoriser, which -O2 leaves off.
template <typename Sample, bool halved>
[[gnu::optimize("tree-vectorize")]] void convertRows(
    const PixelBuffer& src, PixelBuffer& dst, const Factors& f, int firstRow, int endRow)
{
    const int width = src.width();
    const int chromaWidth = halved ? width / 2 : width;
    for (int row = firstRow; row < endRow; ++row) {
        const auto* y = reinterpret_cast<const Sample*>(src.planeData(0) + size_t(row) * src.planeStride(0));
        const int chromaRow = halved ? row / 2 : row;
        const auto* u
            = reinterpret_cast<const Sample*>(src.planeData(1) + size_t(chromaRow) * src.planeStride(1));
        const auto* v
            = reinterpret_cast<const Sample*>(src.planeData(2) + size_t(chromaRow) * src.planeStride(2));
        auto* out = reinterpret_cast<uint32_t*>(dst.planeData(0) + size_t(row) * dst.planeStride(0));
        for (int c = 0; c < chromaWidth; ++c) {
            const int32_t cb = int32_t(u[c]) - f.cOffset;
            const int32_t cr = int32_t(v[c]) - f.cOffset;
            const int32_t r = cr * f.crR + kHalf;
            const int32_t g = cb * f.cbG + cr * f.crG + kHalf;
            const int32_t b = cb * f.cbB + kHalf;
            if constexpr (halved) {
                out[2 * c] = pixel((int32_t(y[2 * c]) - f.yOffset) * f.yScale, r, g, b);
                out[2 * c + 1] = pixel((int32_t(y[2 * c + 1]) - f.yOffset) * f.yScale, r, g, b);
            } else {
                out[c] = pixel((int32_t(y[c]) - f.yOffset) * f.yScale, r, g, b);
            }
        }
        if (halved && width % 2 != 0) {
            // An odd last column has a chroma sample of its own.
            const int32_t cb = int32_t(u[width / 2]) - f.cOffset;
            const int32_t cr = int32_t(v[width / 2]) - f.cOffset;
            out[width - 1] = pixel((int32_t(y[width - 1]) - f.yOffset) * f.yScale, cr * f.crR + kHalf,
                cb * f.cbG + cr * f.crG + kHalf, cb * f.cbB + kHalf);
        }
    }
}

} // namespace

bool convertsToBgra(PixelFormat format)
{
    switch (format) {
    case PixelFormat::I420Video:
    case PixelFormat::I420Full:
    case PixelFormat::I444Video:
    case PixelFormat::I444P10Video:
    case PixelFormat::I420P10Video:
        return true;
    default:
        return false;
    }
}

namespace {

bool fits(const PixelBuffer& src, const PixelBuffer& bgra)
{
    return convertsToBgra(src.format()) && bgra.format() == PixelFormat::Bgra && bgra.width() == src.width()
        && bgra.height() == src.height();
}

void convertRowRange(const PixelBuffer& src, PixelBuffer& bgra, int firstRow, int endRow)
{
    const auto& info = src.info();
    const Factors f = factors(info.bitDepth, info.fullRange);
    const bool halved = info.chromaShiftX != 0;
    if (info.bytesPerSample == 1)
        halved ? convertRows<uint8_t, true>(src, bgra, f, firstRow, endRow)
               : convertRows<uint8_t, false>(src, bgra, f, firstRow, endRow);
    else
        halved ? convertRows<uint16_t, true>(src, bgra, f, firstRow, endRow)
               : convertRows<uint16_t, false>(src, bgra, f, firstRow, endRow);
}

// Below this many pixels a picture converts faster on one thread than handed around.
constexpr int64_t kBandedPixels = 1280 * 720;

// The shared conversion threads, sized to the cores this process may use (at most 8).
kovra::platform::SliceWorkers& bandWorkers()
{
    static kovra::platform::SliceWorkers workers(std::min(8, kovra::platform::usableCpuCount()));
    return workers;
}

} // namespace

bool convertToBgra(const PixelBuffer& src, PixelBuffer& bgra)
{
    if (!fits(src, bgra))
        return false;
    convertRowRange(src, bgra, 0, src.height());
    return true;
}

bool convertToBgraInBands(const PixelBuffer& src, PixelBuffer& bgra)
{
    if (!fits(src, bgra))
        return false;
    const int height = src.height();
    if (int64_t(src.width()) * height < kBandedPixels) {
        convertRowRange(src, bgra, 0, height);
        return true;
    }
    auto& workers = bandWorkers();
    const int bands = workers.count();
    // Bands of even height, so a 4:2:0 chroma row is never split between two of them.
    const int band = ((height + bands - 1) / bands + 1) & ~1;
    const bool ran = bands > 1 && workers.tryRun([&](int i) {
        const int first = std::min(height, i * band);
        convertRowRange(src, bgra, first, std::min(height, first + band));
    });
    if (!ran)
        convertRowRange(src, bgra, 0, height);
    return true;
}

} // namespace parlane
