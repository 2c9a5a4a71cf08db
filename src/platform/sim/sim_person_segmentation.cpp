#include "platform/sim/sim_person_segmentation.h"

#include <algorithm>
#include <cmath>

namespace kovra::platform {

namespace {
// An upright ellipse, half the picture wide and nine tenths high, centred.
uint8_t defaultShape(double u, double v)
{
    const double dx = (u - 0.5) / 0.25;
    const double dy = (v - 0.5) / 0.45;
    return dx * dx + dy * dy <= 1.0 ? 255 : 0;
}
} // namespace

SimPersonSegmentation::SimPersonSegmentation()
    : shape_(defaultShape)
{
}

std::optional<PersonMask> SimPersonSegmentation::segment(
    const PixelBuffer& picture, SegmentationQuality quality)
{
    Shape shape;
    {
        std::lock_guard lock(mutex_);
        requested_.push_back(quality);
        if (failing_)
            return std::nullopt;
        shape = shape_;
    }
    const int w = picture.width();
    const int h = picture.height();
    if (w <= 0 || h <= 0)
        return std::nullopt;
    int maskW = w;
    int maskH = h;
    if (quality != SegmentationQuality::accurate) {
        const int longSide = quality == SegmentationQuality::balanced ? 512 : 256;
        if (std::max(w, h) > longSide) {
            const double scale = double(longSide) / double(std::max(w, h));
            maskW = std::max(1, int(std::lround(w * scale)));
            maskH = std::max(1, int(std::lround(h * scale)));
        }
    }
    PersonMask mask { maskW, maskH, std::vector<uint8_t>(size_t(maskW) * size_t(maskH)) };
    for (int y = 0; y < maskH; ++y)
        for (int x = 0; x < maskW; ++x)
            mask.alpha[size_t(y) * size_t(maskW) + size_t(x)] = shape((x + 0.5) / maskW, (y + 0.5) / maskH);
    std::lock_guard lock(mutex_);
    ++completed_;
    return mask;
}

void SimPersonSegmentation::setShape(Shape shape)
{
    std::lock_guard lock(mutex_);
    shape_ = shape ? std::move(shape) : Shape(defaultShape);
}

void SimPersonSegmentation::setFailing(bool failing)
{
    std::lock_guard lock(mutex_);
    failing_ = failing;
}

std::vector<SegmentationQuality> SimPersonSegmentation::requestedQualities() const
{
    std::lock_guard lock(mutex_);
    return requested_;
}

int SimPersonSegmentation::completedCount() const
{
    std::lock_guard lock(mutex_);
    return completed_;
}

// Linux has no system person segmentation: the simulated backend is the only one.
std::unique_ptr<PersonSegmentation> makePersonSegmentation()
{
    return std::make_unique<SimPersonSegmentation>();
}

} // namespace kovra::platform
