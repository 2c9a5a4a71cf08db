#pragma once
// Shrinks a PNG under a byte cap: smaller thumbnails, up to eight tries, keeping the
// physical size (the DPI shrinks with the pixels).

#include <cstdint>
#include <optional>
#include <string>

class QImage;

namespace kovra::ClipImageFit {

struct Result {
    std::string png;
    bool resized = false; // false when the input came back unchanged
    int width = 0;
    int height = 0;
};

// The image unchanged when it is within `cap` bytes, else a smaller PNG within it; none when
// the data is not a readable image or no try brought it under the cap.
std::optional<Result> fit(const std::string& data, std::int64_t cap);
// The image as PNG with both resolutions set to `dpi`; none when encoding fails.
std::optional<std::string> encode(const QImage& image, double dpi);

} // namespace kovra::ClipImageFit
