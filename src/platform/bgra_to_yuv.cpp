#include "platform/bgra_to_yuv.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace kovra::platform {

namespace {

// Factors of B, G and R for Y, Cb and Cr in fixed point with `shift` fraction bits (15 for 8-bit
// samples, 13 for 10-bit, so every factor fits 16 bits), and the offsets with rounding included.
// Each row of factors sums exactly to its scale (luma) or to zero (chroma), so white and black land
// on the range's ends and grey has no colour.
struct Factors {
    int shift;
    int16_t yB, yG, yR, uB, uG, uR, vB, vG, vR;
    int32_t yOffset, cOffset;
    int32_t top; // the largest sample value
};

Factors factors(int bitDepth, bool fullRange)
{
    const int unitBits = bitDepth - 8;
    const double unit = double(1 << unitBits);
    Factors f {};
    f.shift = 15 - unitBits;
    const double yScale = (fullRange ? 1.0 : 219.0 / 255.0) * unit;
    const double cScale = (fullRange ? 1.0 : 224.0 / 255.0) * unit;
    const auto q = [&](double v) { return int16_t(std::lround(v * double(1 << f.shift))); };
    // BT.709: Kr 0.2126, Kb 0.0722.
    f.yR = q(0.2126 * yScale);
    f.yB = q(0.0722 * yScale);
    f.yG = int16_t(q(yScale) - f.yR - f.yB);
    f.uR = q(-0.2126 / 1.8556 * cScale);
    f.uB = q(0.5 * cScale);
    f.uG = int16_t(-f.uR - f.uB);
    f.vR = q(0.5 * cScale);
    f.vB = q(-0.0722 / 1.5748 * cScale);
    f.vG = int16_t(-f.vR - f.vB);
    const int32_t half = 1 << (f.shift - 1);
    f.yOffset = (fullRange ? 0 : int32_t(16 << unitBits) << f.shift) + half;
    f.cOffset = (int32_t(128 << unitBits) << f.shift) + half;
    f.top = (1 << bitDepth) - 1;
    return f;
}

inline int32_t blue(uint32_t p)
{
    return int32_t(p & 0xff);
}
inline int32_t green(uint32_t p)
{
    return int32_t((p >> 8) & 0xff);
}
inline int32_t red(uint32_t p)
{
    return int32_t((p >> 16) & 0xff);
}

// One sample from B, G and R (or their sums over a block of 2^extra pixels): the reference the
// vector paths below give bit for bit.
inline int32_t mix(int32_t b, int32_t g, int32_t r, int16_t kb, int16_t kg, int16_t kr, int32_t offset,
    int shift, int32_t top, int extra = 0)
{
    return std::clamp((b * kb + g * kg + r * kr + (offset << extra)) >> (shift + extra), 0, top);
}

#if defined(__SSE2__)

// Four BGRA pixels as 16-bit lanes B G R A, times four factors (A's zero), summed per pixel:
// pmaddwd gives B·kb + G·kg and R·kr for each pixel, and the pairs are added across.
inline __m128i dot4(__m128i lo, __m128i hi, __m128i k)
{
    const __m128 a = _mm_castsi128_ps(_mm_madd_epi16(lo, k));
    const __m128 b = _mm_castsi128_ps(_mm_madd_epi16(hi, k));
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
        _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
}

inline __m128i factorsOf(int16_t kb, int16_t kg, int16_t kr)
{
    return _mm_setr_epi16(kb, kg, kr, 0, kb, kg, kr, 0);
}

// Stores eight 32-bit samples (in two halves) as bytes or as 16-bit words, clamped to 0..255 for
// bytes; 10-bit video-range samples never leave their range.
inline void store8(uint8_t* out, __m128i a, __m128i b)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(_mm_packs_epi32(a, b), a));
}
inline void store8(uint16_t* out, __m128i a, __m128i b)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(a, b));
}

// The same on 256-bit registers where the processor has AVX2: every step works within each
// 128-bit half as above, and a final permute puts the halves' results in order.
const bool kAvx2 = __builtin_cpu_supports("avx2");

[[gnu::target("avx2")]] inline __m256i dot8(__m256i lo, __m256i hi, __m256i k)
{
    const __m256 a = _mm256_castsi256_ps(_mm256_madd_epi16(lo, k));
    const __m256 b = _mm256_castsi256_ps(_mm256_madd_epi16(hi, k));
    return _mm256_add_epi32(_mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
        _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
}

[[gnu::target("avx2")]] inline __m256i load8(const uint32_t* pixels)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels));
}

// Eight pixels' samples (in each half's order) from eight BGRA pixels.
[[gnu::target("avx2")]] inline __m256i samples8(__m256i p, __m256i k, __m256i add, int shift)
{
    const __m256i zero = _mm256_setzero_si256();
    return _mm256_srai_epi32(
        _mm256_add_epi32(dot8(_mm256_unpacklo_epi8(p, zero), _mm256_unpackhi_epi8(p, zero), k), add), shift);
}

// Sixteen samples as 16-bit words in pixel order.
[[gnu::target("avx2")]] inline __m256i words16(__m256i a, __m256i b)
{
    return _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), _MM_SHUFFLE(3, 1, 2, 0));
}

[[gnu::target("avx2")]] inline void store16(uint8_t* out, __m256i a, __m256i b)
{
    const __m256i bytes
        = _mm256_permute4x64_epi64(_mm256_packus_epi16(words16(a, b), a), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
}
[[gnu::target("avx2")]] inline void store16(uint16_t* out, __m256i a, __m256i b)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), words16(a, b));
}

// The first multiple of 16 of a plane's row; returns how many samples it wrote.
template <typename Out>
[[gnu::target("avx2")]] int planeRowAvx2(
    const uint32_t* in, Out* out, int width, int16_t kb, int16_t kg, int16_t kr, int32_t offset, int shift)
{
    const __m256i k = _mm256_setr_epi16(kb, kg, kr, 0, kb, kg, kr, 0, kb, kg, kr, 0, kb, kg, kr, 0);
    const __m256i add = _mm256_set1_epi32(offset);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m256i a = samples8(load8(in + x), k, add, shift);
        const __m256i b = samples8(load8(in + x + 8), k, add, shift);
        store16(out + x, a, b);
    }
    return x;
}

// Eight 2 × 2 blocks at a time; returns how many it wrote.
[[gnu::target("avx2")]] int chromaRows420Avx2(const uint32_t* in0, const uint32_t* in1, uint8_t* u,
    uint8_t* v, int pairs, int16_t uB, int16_t uG, int16_t uR, int16_t vB, int16_t vG, int16_t vR,
    int32_t offset, int shift)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ku = _mm256_setr_epi16(uB, uG, uR, 0, uB, uG, uR, 0, uB, uG, uR, 0, uB, uG, uR, 0);
    const __m256i kv = _mm256_setr_epi16(vB, vG, vR, 0, vB, vG, vR, 0, vB, vG, vR, 0, vB, vG, vR, 0);
    const __m256i add = _mm256_set1_epi32(offset);
    // The blocks come out of the dot products as 0 1 4 5 | 2 3 6 7.
    const __m256i blockOrder = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    // Bytes Cb 0-3, Cr 0-3 | Cb 4-7, Cr 4-7 as 32-bit words: Cb 0-7 then Cr 0-7.
    const __m256i planeOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 3, 6, 7);
    int c = 0;
    for (; c + 8 <= pairs; c += 8) {
        const __m256i p0 = load8(in0 + 2 * c), p1 = load8(in0 + 2 * c + 8);
        const __m256i q0 = load8(in1 + 2 * c), q1 = load8(in1 + 2 * c + 8);
        const __m256i s0 = _mm256_add_epi16(_mm256_unpacklo_epi8(p0, zero), _mm256_unpacklo_epi8(q0, zero));
        const __m256i s1 = _mm256_add_epi16(_mm256_unpackhi_epi8(p0, zero), _mm256_unpackhi_epi8(q0, zero));
        const __m256i s2 = _mm256_add_epi16(_mm256_unpacklo_epi8(p1, zero), _mm256_unpacklo_epi8(q1, zero));
        const __m256i s3 = _mm256_add_epi16(_mm256_unpackhi_epi8(p1, zero), _mm256_unpackhi_epi8(q1, zero));
        const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi64(s0, s1), _mm256_unpackhi_epi64(s0, s1));
        const __m256i hi = _mm256_add_epi16(_mm256_unpacklo_epi64(s2, s3), _mm256_unpackhi_epi64(s2, s3));
        const __m256i cb = _mm256_permutevar8x32_epi32(
            _mm256_srai_epi32(_mm256_add_epi32(dot8(lo, hi, ku), add), shift), blockOrder);
        const __m256i cr = _mm256_permutevar8x32_epi32(
            _mm256_srai_epi32(_mm256_add_epi32(dot8(lo, hi, kv), add), shift), blockOrder);
        const __m128i bytes = _mm256_castsi256_si128(
            _mm256_permutevar8x32_epi32(_mm256_packus_epi16(_mm256_packs_epi32(cb, cr), zero), planeOrder));
        if (v) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(u + c), bytes);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(v + c), _mm_srli_si128(bytes, 8));
        } else {
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(u + 2 * c), _mm_unpacklo_epi8(bytes, _mm_srli_si128(bytes, 8)));
        }
    }
    return c;
}

#endif

// One plane's samples of a row at full size (luma, or one chroma plane of 4:4:4).
template <typename Out>
void planeRow(const uint32_t* in, Out* out, int width, int16_t kb, int16_t kg, int16_t kr, int32_t offset,
    const Factors& f)
{
    int x = 0;
#if defined(__SSE2__)
    if (kAvx2)
        x = planeRowAvx2(in, out, width, kb, kg, kr, offset, f.shift);
    const __m128i zero = _mm_setzero_si128();
    const __m128i k = factorsOf(kb, kg, kr);
    const __m128i add = _mm_set1_epi32(offset);
    for (; x + 8 <= width; x += 8) {
        const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
        const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x + 4));
        const __m128i a = _mm_srai_epi32(
            _mm_add_epi32(dot4(_mm_unpacklo_epi8(p0, zero), _mm_unpackhi_epi8(p0, zero), k), add), f.shift);
        const __m128i b = _mm_srai_epi32(
            _mm_add_epi32(dot4(_mm_unpacklo_epi8(p1, zero), _mm_unpackhi_epi8(p1, zero), k), add), f.shift);
        store8(out + x, a, b);
    }
#endif
    for (; x < width; ++x)
        out[x] = Out(mix(blue(in[x]), green(in[x]), red(in[x]), kb, kg, kr, offset, f.shift, f.top));
}

// Cb and Cr of the 2 × 2 blocks of two rows (`pairs` of them, from the sums of their B, G and R),
// in planes of their own or interleaved into `u` when `v` is null.
void chromaRows420(
    const uint32_t* in0, const uint32_t* in1, uint8_t* u, uint8_t* v, int pairs, const Factors& f)
{
    int c = 0;
#if defined(__SSE2__)
    if (kAvx2)
        c = chromaRows420Avx2(
            in0, in1, u, v, pairs, f.uB, f.uG, f.uR, f.vB, f.vG, f.vR, f.cOffset << 2, f.shift + 2);
    const __m128i zero = _mm_setzero_si128();
    const __m128i ku = factorsOf(f.uB, f.uG, f.uR);
    const __m128i kv = factorsOf(f.vB, f.vG, f.vR);
    const __m128i add = _mm_set1_epi32(f.cOffset << 2);
    const int shift = f.shift + 2;
    for (; c + 4 <= pairs; c += 4) {
        const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in0 + 2 * c));
        const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in0 + 2 * c + 4));
        const __m128i q0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in1 + 2 * c));
        const __m128i q1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in1 + 2 * c + 4));
        // Columns summed over the two rows (two pixels a register), then the pixel pairs.
        const __m128i s0 = _mm_add_epi16(_mm_unpacklo_epi8(p0, zero), _mm_unpacklo_epi8(q0, zero));
        const __m128i s1 = _mm_add_epi16(_mm_unpackhi_epi8(p0, zero), _mm_unpackhi_epi8(q0, zero));
        const __m128i s2 = _mm_add_epi16(_mm_unpacklo_epi8(p1, zero), _mm_unpacklo_epi8(q1, zero));
        const __m128i s3 = _mm_add_epi16(_mm_unpackhi_epi8(p1, zero), _mm_unpackhi_epi8(q1, zero));
        const __m128i blocks01 = _mm_add_epi16(_mm_unpacklo_epi64(s0, s1), _mm_unpackhi_epi64(s0, s1));
        const __m128i blocks23 = _mm_add_epi16(_mm_unpacklo_epi64(s2, s3), _mm_unpackhi_epi64(s2, s3));
        const __m128i cb = _mm_srai_epi32(_mm_add_epi32(dot4(blocks01, blocks23, ku), add), shift);
        const __m128i cr = _mm_srai_epi32(_mm_add_epi32(dot4(blocks01, blocks23, kv), add), shift);
        // Bytes Cb0..3 Cr0..3.
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(cb, cr), zero);
        if (v) {
            const int32_t cbWord = _mm_cvtsi128_si32(bytes);
            const int32_t crWord = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 4));
            std::copy_n(reinterpret_cast<const uint8_t*>(&cbWord), 4, u + c);
            std::copy_n(reinterpret_cast<const uint8_t*>(&crWord), 4, v + c);
        } else {
            _mm_storel_epi64(
                reinterpret_cast<__m128i*>(u + 2 * c), _mm_unpacklo_epi8(bytes, _mm_srli_si128(bytes, 4)));
        }
    }
#endif
    for (; c < pairs; ++c) {
        const uint32_t a = in0[2 * c], b = in0[2 * c + 1], d = in1[2 * c], e = in1[2 * c + 1];
        const int32_t bl = blue(a) + blue(b) + blue(d) + blue(e);
        const int32_t g = green(a) + green(b) + green(d) + green(e);
        const int32_t r = red(a) + red(b) + red(d) + red(e);
        const auto cb = uint8_t(mix(bl, g, r, f.uB, f.uG, f.uR, f.cOffset, f.shift, f.top, 2));
        const auto cr = uint8_t(mix(bl, g, r, f.vB, f.vG, f.vR, f.cOffset, f.shift, f.top, 2));
        if (v) {
            u[c] = cb;
            v[c] = cr;
        } else {
            u[2 * c] = cb;
            u[2 * c + 1] = cr;
        }
    }
}

template <typename T> T* rowOf(const PixelBuffer& buffer, int plane, int row)
{
    return reinterpret_cast<T*>(buffer.planeData(plane) + size_t(row) * size_t(buffer.planeStride(plane)));
}

template <typename Out>
void rows444(const uint8_t* bgra, int stride, PixelBuffer& dst, int firstRow, int endRow)
{
    const Factors f = factors(dst.info().bitDepth, dst.info().fullRange);
    const int width = dst.width();
    for (int row = firstRow; row < endRow; ++row) {
        const auto* in = reinterpret_cast<const uint32_t*>(bgra + size_t(row) * size_t(stride));
        planeRow(in, rowOf<Out>(dst, 0, row), width, f.yB, f.yG, f.yR, f.yOffset, f);
        planeRow(in, rowOf<Out>(dst, 1, row), width, f.uB, f.uG, f.uR, f.cOffset, f);
        planeRow(in, rowOf<Out>(dst, 2, row), width, f.vB, f.vG, f.vR, f.cOffset, f);
    }
}

} // namespace

bool convertsFromBgra(PixelFormat format)
{
    switch (format) {
    case PixelFormat::Nv12Video:
    case PixelFormat::Nv12Full:
    case PixelFormat::I420Video:
    case PixelFormat::I420Full:
    case PixelFormat::I444Video:
    case PixelFormat::I444P10Video:
        return true;
    default:
        return false;
    }
}

bool convertFromBgra(
    const uint8_t* bgra, int stride, int width, int height, PixelBuffer& dst, int firstRow, int endRow)
{
    const auto& info = dst.info();
    if (!bgra || !convertsFromBgra(dst.format()) || dst.width() != width || dst.height() != height
        || stride < width * 4 || firstRow < 0 || endRow > height || firstRow > endRow)
        return false;
    if (info.chromaShiftY == 0) {
        if (info.bytesPerSample == 2)
            rows444<uint16_t>(bgra, stride, dst, firstRow, endRow);
        else
            rows444<uint8_t>(bgra, stride, dst, firstRow, endRow);
        return true;
    }
    if (firstRow % 2 != 0)
        return false;
    const Factors f = factors(info.bitDepth, info.fullRange);
    const bool interleaved = info.planes == 2;
    const int pairs = width / 2;
    for (int row = firstRow; row < endRow; row += 2) {
        // An odd last row pairs with itself, an odd last column likewise.
        const auto* in0 = reinterpret_cast<const uint32_t*>(bgra + size_t(row) * size_t(stride));
        const auto* in1 = row + 1 < height
            ? reinterpret_cast<const uint32_t*>(bgra + size_t(row + 1) * size_t(stride))
            : in0;
        planeRow(in0, rowOf<uint8_t>(dst, 0, row), width, f.yB, f.yG, f.yR, f.yOffset, f);
        if (row + 1 < endRow)
            planeRow(in1, rowOf<uint8_t>(dst, 0, row + 1), width, f.yB, f.yG, f.yR, f.yOffset, f);
        uint8_t* u = rowOf<uint8_t>(dst, 1, row / 2);
        uint8_t* v = interleaved ? nullptr : rowOf<uint8_t>(dst, 2, row / 2);
        chromaRows420(in0, in1, u, v, pairs, f);
        if (width % 2 != 0) {
            const uint32_t last[2] = { in0[width - 1], in0[width - 1] };
            const uint32_t below[2] = { in1[width - 1], in1[width - 1] };
            chromaRows420(
                last, below, interleaved ? u + 2 * pairs : u + pairs, v ? v + pairs : nullptr, 1, f);
        }
    }
    return true;
}

} // namespace kovra::platform
