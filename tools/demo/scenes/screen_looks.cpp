#include "screen_looks.h"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace kovra::scenes {
namespace {

bool near(Colour a, Colour b, int tolerance)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance
        && std::abs(a.b - b.b) <= tolerance;
}

GrabArea clipped(const glass::WindowGrab& grab, GrabArea a)
{
    const int x0 = std::clamp(a.x, 0, grab.width), y0 = std::clamp(a.y, 0, grab.height);
    const int x1 = std::clamp(a.x + a.width, 0, grab.width), y1 = std::clamp(a.y + a.height, 0, grab.height);
    return { x0, y0, x1 - x0, y1 - y0 };
}

} // namespace

Colour pixelAt(const glass::WindowGrab& grab, int x, int y)
{
    const uint8_t* p = grab.row(y) + size_t(x) * 4;
    return { p[2], p[1], p[0] };
}

std::optional<GrabArea> filledBand(
    const glass::WindowGrab& grab, int fromY, int toY, int left, int right, int backgroundX)
{
    left = std::max(left, 0);
    right = std::min(right, grab.width);
    fromY = std::max(fromY, 0);
    toY = std::min(toY, grab.height);
    if (right - left < 8 || backgroundX < 0 || backgroundX >= grab.width)
        return std::nullopt;
    constexpr int kTolerance = 6;
    // A row of one colour edge to edge (a few stray pixels of anti-aliasing allowed).
    const auto uniform = [&](int y, Colour& colour) {
        colour = pixelAt(grab, left, y);
        if (near(colour, pixelAt(grab, backgroundX, y), 12))
            return false;
        int off = 0;
        for (int x = left; x < right; ++x)
            off += !near(pixelAt(grab, x, y), colour, kTolerance);
        return off * 50 <= right - left;
    };
    for (int y = fromY; y < toY; ++y) {
        Colour colour;
        if (!uniform(y, colour))
            continue;
        // The band goes on while its edges keep the colour (text fills its middle rows).
        int end = y + 1;
        while (end < toY && near(pixelAt(grab, left, end), colour, kTolerance)
            && near(pixelAt(grab, right - 1, end), colour, kTolerance))
            ++end;
        if (end - y >= 10)
            return GrabArea { left, y, right - left, end - y };
        y = end - 1;
    }
    return std::nullopt;
}

std::optional<GrabArea> colouredPatch(
    const glass::WindowGrab& grab, const GrabArea& within, int spread, int minPixels)
{
    const GrabArea a = clipped(grab, within);
    int n = 0, x0 = a.x + a.width, y0 = a.y + a.height, x1 = -1, y1 = -1;
    for (int y = a.y; y < a.y + a.height; ++y)
        for (int x = a.x; x < a.x + a.width; ++x) {
            const Colour c = pixelAt(grab, x, y);
            const int hi = std::max({ c.r, c.g, c.b }), lo = std::min({ c.r, c.g, c.b });
            if (hi - lo <= spread)
                continue;
            ++n;
            x0 = std::min(x0, x);
            y0 = std::min(y0, y);
            x1 = std::max(x1, x);
            y1 = std::max(y1, y);
        }
    if (n < minPixels)
        return std::nullopt;
    return GrabArea { x0, y0, x1 - x0 + 1, y1 - y0 + 1 };
}

int pixelsNear(const glass::WindowGrab& grab, const GrabArea& within, Colour colour, int tolerance)
{
    const GrabArea a = clipped(grab, within);
    int n = 0;
    for (int y = a.y; y < a.y + a.height; ++y)
        for (int x = a.x; x < a.x + a.width; ++x)
            n += near(pixelAt(grab, x, y), colour, tolerance);
    return n;
}

int sampledColours(const glass::WindowGrab& grab, int step)
{
    std::set<uint32_t> seen;
    for (int y = 0; y < grab.height; y += step)
        for (int x = 0; x < grab.width; x += step) {
            const Colour c = pixelAt(grab, x, y);
            seen.insert(uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b);
        }
    return int(seen.size());
}

} // namespace kovra::scenes
