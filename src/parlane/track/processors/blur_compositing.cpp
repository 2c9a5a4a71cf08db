#include "parlane/track/processors/blur_compositing.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace parlane {

using kovra::platform::PersonMask;
using kovra::platform::PixelBuffer;
using kovra::platform::PixelFormat;

double blurScale(double width, double height, double relativeSize, double downscaleFactor)
{
    const double scale = 1.0 / ((std::min(width, height) / relativeSize) * downscaleFactor);
    return scale < 1.0 ? scale : 1.0;
}

void gaussianBlurBgra(PixelBuffer& picture, double radius)
{
    if (picture.format() != PixelFormat::Bgra || !(radius > 0))
        return;
    const int reach = std::max(1, int(std::ceil(3.0 * radius)));
    std::vector<float> kernel(size_t(2 * reach + 1));
    float sum = 0;
    for (int i = -reach; i <= reach; ++i) {
        kernel[size_t(i + reach)] = float(std::exp(-(double(i) * i) / (2.0 * radius * radius)));
        sum += kernel[size_t(i + reach)];
    }
    for (auto& k : kernel)
        k /= sum;

    const int w = picture.width();
    const int h = picture.height();
    uint8_t* base = picture.planeData(0);
    const int stride = picture.planeStride(0);
    std::vector<float> line(size_t(std::max(w, h)) * 4);
    // Horizontal pass, then vertical; each reads a copy of its line.
    for (int y = 0; y < h; ++y) {
        uint8_t* row = base + size_t(y) * size_t(stride);
        for (int x = 0; x < w * 4; ++x)
            line[size_t(x)] = row[x];
        for (int x = 0; x < w; ++x) {
            float acc[4] = { 0, 0, 0, 0 };
            for (int i = -reach; i <= reach; ++i) {
                const int sx = std::clamp(x + i, 0, w - 1);
                const float k = kernel[size_t(i + reach)];
                for (int c = 0; c < 4; ++c)
                    acc[c] += k * line[size_t(sx) * 4 + size_t(c)];
            }
            for (int c = 0; c < 4; ++c)
                row[x * 4 + c] = uint8_t(std::clamp(std::lround(acc[c]), 0L, 255L));
        }
    }
    for (int x = 0; x < w; ++x) {
        for (int y = 0; y < h; ++y)
            for (int c = 0; c < 4; ++c)
                line[size_t(y) * 4 + size_t(c)]
                    = base[size_t(y) * size_t(stride) + size_t(x) * 4 + size_t(c)];
        for (int y = 0; y < h; ++y) {
            float acc[4] = { 0, 0, 0, 0 };
            for (int i = -reach; i <= reach; ++i) {
                const int sy = std::clamp(y + i, 0, h - 1);
                const float k = kernel[size_t(i + reach)];
                for (int c = 0; c < 4; ++c)
                    acc[c] += k * line[size_t(sy) * 4 + size_t(c)];
            }
            for (int c = 0; c < 4; ++c)
                base[size_t(y) * size_t(stride) + size_t(x) * 4 + size_t(c)]
                    = uint8_t(std::clamp(std::lround(acc[c]), 0L, 255L));
        }
    }
}

PersonMask scaleMask(const PersonMask& mask, int width, int height)
{
    PersonMask out { width, height,
        std::vector<uint8_t>(size_t(std::max(0, width)) * size_t(std::max(0, height))) };
    if (mask.width <= 0 || mask.height <= 0 || width <= 0 || height <= 0)
        return out;
    const double sx = double(mask.width) / width;
    const double sy = double(mask.height) / height;
    for (int y = 0; y < height; ++y) {
        const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, double(mask.height - 1));
        const int y0 = int(fy);
        const int y1 = std::min(y0 + 1, mask.height - 1);
        const double ty = fy - y0;
        for (int x = 0; x < width; ++x) {
            const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, double(mask.width - 1));
            const int x0 = int(fx);
            const int x1 = std::min(x0 + 1, mask.width - 1);
            const double tx = fx - x0;
            const double top = mask.at(x0, y0) * (1 - tx) + mask.at(x1, y0) * tx;
            const double bottom = mask.at(x0, y1) * (1 - tx) + mask.at(x1, y1) * tx;
            out.alpha[size_t(y) * size_t(width) + size_t(x)]
                = uint8_t(std::lround(top * (1 - ty) + bottom * ty));
        }
    }
    return out;
}

bool blendWithMask(
    const PixelBuffer& sharp, const PixelBuffer& background, const PersonMask& mask, PixelBuffer& out)
{
    const int w = sharp.width();
    const int h = sharp.height();
    for (const PixelBuffer* p : { &sharp, &background, static_cast<const PixelBuffer*>(&out) })
        if (p->format() != PixelFormat::Bgra || p->width() != w || p->height() != h)
            return false;
    if (mask.width != w || mask.height != h || mask.alpha.size() != size_t(w) * size_t(h))
        return false;
    for (int y = 0; y < h; ++y) {
        const uint8_t* a = sharp.planeData(0) + size_t(y) * size_t(sharp.planeStride(0));
        const uint8_t* b = background.planeData(0) + size_t(y) * size_t(background.planeStride(0));
        uint8_t* o = out.planeData(0) + size_t(y) * size_t(out.planeStride(0));
        for (int x = 0; x < w; ++x) {
            const unsigned m = mask.at(x, y);
            for (int c = 0; c < 4; ++c)
                o[x * 4 + c] = uint8_t((a[x * 4 + c] * m + b[x * 4 + c] * (255 - m) + 127) / 255);
        }
    }
    return true;
}

} // namespace parlane
