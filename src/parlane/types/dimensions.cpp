#include "parlane/types/dimensions.h"

#include "parlane/types/hashing.h"

#include <cmath>
#include <limits>

namespace parlane {

namespace {

// Truncates toward zero into the signed 32-bit range; NaN gives 0.
std::int32_t truncatedInt32(double value)
{
    if (std::isnan(value)) {
        return 0;
    }
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    if (value <= lo) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (value >= hi) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(value);
}

} // namespace

double Dimensions::aspectRatio() const
{
    const double w = width;
    const double h = height;
    return width > height ? w / h : h / w;
}

std::int32_t Dimensions::area() const
{
    // Sizes beyond the 32-bit product are outside the supported range: saturate instead of overflowing.
    const std::int64_t product = static_cast<std::int64_t>(width) * height;
    if (product > std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (product < std::numeric_limits<std::int32_t>::min()) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(product);
}

Dimensions Dimensions::apply(int rotationDegrees) const
{
    if (rotationDegrees == 90 || rotationDegrees == 270) {
        return swapped();
    }
    return *this;
}

Dimensions Dimensions::aspectFit(std::int32_t size) const
{
    if (width == 0 && height == 0) {
        return zero;
    }
    const double w = width;
    const double h = height;
    if (width < height) {
        return Dimensions(truncatedInt32(w / h * size), size);
    }
    return Dimensions(size, truncatedInt32(h / w * size));
}

std::string Dimensions::description() const
{
    return "Dimensions(" + std::to_string(width) + "x" + std::to_string(height) + ")";
}

std::size_t Dimensions::hash() const
{
    return Hasher().combine(width).combine(height).finalize();
}

bool isCloserTo169(const Dimensions& dimensions)
{
    const double r = dimensions.aspectRatio();
    return std::fabs(r - Dimensions::aspectRatio169) < std::fabs(r - Dimensions::aspectRatio43);
}

} // namespace parlane
