#pragma once
// Private: mapping between our pixel formats and FFmpeg's (one table, in pixel_buffer.cpp).

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "platform/pixel_buffer.h"

#include <optional>

namespace kovra::platform {

// FFmpeg's nearest format, or AV_PIX_FMT_NONE for an unknown code.
AVPixelFormat toAvPixelFormat(PixelFormat format);
// Our format for an FFmpeg format; `fullRange` picks between the video- and full-range codes.
std::optional<PixelFormat> fromAvPixelFormat(AVPixelFormat format, bool fullRange = false);

} // namespace kovra::platform

namespace kovra::platform {
// FFmpeg logs only errors from here on (codec statistics lines stay out of our output).
void quietCodecLogs();
} // namespace kovra::platform
