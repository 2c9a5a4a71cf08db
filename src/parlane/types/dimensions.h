#pragma once

// Width and height of video in pixels, with the fixed 16:9 and 4:3 size presets and the derived measures,
// aspect fit and rotation used by capturers.

#include <cstddef>
#include <cstdint>
#include <string>

namespace parlane {

class Dimensions {
public:
    constexpr Dimensions(std::int32_t width, std::int32_t height)
        : width(width)
        , height(height)
    {
    }

    std::int32_t width;
    std::int32_t height;

    static constexpr double aspectRatio169 = 16.0 / 9.0;
    static constexpr double aspectRatio43 = 4.0 / 3.0;
    static constexpr std::int32_t renderSafeSize = 8;
    static constexpr std::int32_t encodeSafeSize = 16;

    // Larger side over smaller side (at least 1; a zero side gives infinity or NaN).
    double aspectRatio() const;
    std::int32_t max() const { return width > height ? width : height; }
    // width x height; callers keep sizes within the signed 32-bit product range.
    std::int32_t area() const;
    Dimensions swapped() const { return Dimensions(height, width); }
    // Sides exchanged for 90 and 270 degrees; unchanged for 0 and 180.
    Dimensions apply(int rotationDegrees) const;
    // Fits the longer side to `size`, keeping the shape (truncated toward zero). 0x0 gives 0x0.
    Dimensions aspectFit(std::int32_t size) const;

    // "Dimensions(1280x720)".
    std::string description() const;
    bool operator==(const Dimensions&) const = default;
    std::size_t hash() const;

    static const Dimensions zero;

    static const Dimensions h90_169;
    static const Dimensions h180_169;
    static const Dimensions h216_169;
    static const Dimensions h360_169;
    static const Dimensions h540_169;
    static const Dimensions h720_169;
    static const Dimensions h1080_169;
    static const Dimensions h1440_169;
    static const Dimensions h2160_169;

    static const Dimensions h120_43;
    static const Dimensions h180_43;
    static const Dimensions h240_43;
    static const Dimensions h360_43;
    static const Dimensions h480_43;
    static const Dimensions h540_43;
    static const Dimensions h720_43;
    static const Dimensions h1080_43;
    static const Dimensions h1440_43;
};

inline constexpr Dimensions Dimensions::zero { 0, 0 };

inline constexpr Dimensions Dimensions::h90_169 { 160, 90 };
inline constexpr Dimensions Dimensions::h180_169 { 320, 180 };
inline constexpr Dimensions Dimensions::h216_169 { 384, 216 };
inline constexpr Dimensions Dimensions::h360_169 { 640, 360 };
inline constexpr Dimensions Dimensions::h540_169 { 960, 540 };
inline constexpr Dimensions Dimensions::h720_169 { 1280, 720 };
inline constexpr Dimensions Dimensions::h1080_169 { 1920, 1080 };
inline constexpr Dimensions Dimensions::h1440_169 { 2560, 1440 };
inline constexpr Dimensions Dimensions::h2160_169 { 3840, 2160 };

inline constexpr Dimensions Dimensions::h120_43 { 160, 120 };
inline constexpr Dimensions Dimensions::h180_43 { 240, 180 };
inline constexpr Dimensions Dimensions::h240_43 { 320, 240 };
inline constexpr Dimensions Dimensions::h360_43 { 480, 360 };
inline constexpr Dimensions Dimensions::h480_43 { 640, 480 };
inline constexpr Dimensions Dimensions::h540_43 { 720, 540 };
inline constexpr Dimensions Dimensions::h720_43 { 960, 720 };
inline constexpr Dimensions Dimensions::h1080_43 { 1440, 1080 };
inline constexpr Dimensions Dimensions::h1440_43 { 1920, 1440 };

// True when the shape is nearer 16:9 than 4:3 (ties, NaN and infinity count as 4:3).
bool isCloserTo169(const Dimensions& dimensions);

} // namespace parlane

template <> struct std::hash<parlane::Dimensions> {
    std::size_t operator()(const parlane::Dimensions& d) const { return d.hash(); }
};
