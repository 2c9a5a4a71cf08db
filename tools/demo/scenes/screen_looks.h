// What the scenes read off a grab, as a person's eye would: a filled button's band, a patch of one
// colour, how many pixels come near a colour. Pure functions of the pixels.
#pragma once

#include "x_client.h"

#include <cstdint>
#include <optional>

namespace kovra::scenes {

/// An area of a grab, in its pixels.
struct GrabArea {
    int x = 0, y = 0, width = 0, height = 0;
};

/// A BGRA colour.
struct Colour {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Colour&) const = default;
};

Colour pixelAt(const glass::WindowGrab& grab, int x, int y);

/// The first band of rows from `fromY` down to `toY` (exclusive) across which [left, right) is
/// one colour that differs from the colour at x = `backgroundX` of the same row: a button filled
/// edge to edge. Its rows, the text across its middle included (a row of its colour at `left`
/// and `right - 1` belongs to it).
std::optional<GrabArea> filledBand(
    const glass::WindowGrab& grab, int fromY, int toY, int left, int right, int backgroundX);

/// The smallest area holding every pixel of `within` whose channels spread by more than
/// `spread` (a coloured patch on grey and white); none when fewer than `minPixels` do.
std::optional<GrabArea> colouredPatch(
    const glass::WindowGrab& grab, const GrabArea& within, int spread, int minPixels);

/// Pixels of `within` within `tolerance` per channel of `colour`.
int pixelsNear(const glass::WindowGrab& grab, const GrabArea& within, Colour colour, int tolerance);

/// How many different colours a coarse sample of the grab holds (a blank grab has one or two).
int sampledColours(const glass::WindowGrab& grab, int step = 7);

} // namespace kovra::scenes
