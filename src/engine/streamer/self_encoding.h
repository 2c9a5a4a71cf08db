#pragma once
// The streamer's own H.264 encoder, used when it is not capture-only: the session it makes at each
// stream start and the Annex B units it hands on for every encoded picture.

#include "platform/video_compression.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kovra::SelfEncoding {

/// One unit as handed to the encoded-output listener: 00 00 00 01 and the NAL unit.
struct Unit {
    std::vector<uint8_t> bytes;
    bool keyFrame = false;
    bool operator==(const Unit&) const = default;
};

/// The units of one encoded picture in sending order: on a key frame its non-empty parameter
/// sets first, then every 4-byte length-prefixed unit of the data that lies wholly inside it.
std::vector<Unit> annexBUnits(const platform::EncodedSample& sample);

/// A real-time H.264 High session of w × h pixels without frame reordering, ready to encode;
/// nullptr with `status` set when it cannot be made.
std::unique_ptr<platform::VideoCompressionSession> makeSession(int w, int h, int32_t& status);

} // namespace kovra::SelfEncoding
