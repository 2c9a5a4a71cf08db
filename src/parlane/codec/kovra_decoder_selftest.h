#pragma once
// Built-in check that the own HEVC decoder keeps full chroma: one picture of one-pixel colour
// detail is encoded once as HEVC 4:4:4, decoded by the own decoder and by a 4:2:0 control path,
// and both results are measured against the source. Synchronous; keeps nothing between runs.

#include "platform/pixel_buffer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace parlane {

namespace KovraDecoderSelftest {
// (0 PASS, 1 FAIL, 2 NOT MEASURED; the report lines).
std::pair<int32_t, std::string> run();

// The measures of the test over the 640 × 360 window of two BGRA pictures (nullopt when one is
// smaller or not BGRA).
struct Measures {
    double chromaError = 0; // mean, 8-bit levels
    double lumaPSNR = 0; // dB, 99 when identical
};
std::optional<Measures> measure(
    const kovra::platform::PixelBuffer& source, const kovra::platform::PixelBuffer& result);
// The verdict rule over the own decoder's and the control's measures: (code, last line or empty).
std::pair<int32_t, std::string> verdict(const Measures& own, const Measures& control);
kovra::platform::PixelBuffer::Ptr testPicture();
} // namespace KovraDecoderSelftest

} // namespace parlane
