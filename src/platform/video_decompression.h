#pragma once
// Video decompression sessions (H.264 and HEVC) over libavcodec's native decoders, shaped like the
// platform's decompression session: access units in, pixel buffers out, decoded synchronously.

#include "platform/pixel_buffer.h"
#include "platform/video_compression.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kovra::platform {

struct DecompressionSpec {
    VideoCodecType codec = VideoCodecType::Hevc;
    // Destination pixel format; nullopt keeps the decoder's own (I420, I444, I444P10, I420P10).
    std::optional<PixelFormat> outputFormat;
    // Parameter sets (VPS/SPS/PPS or SPS/PPS) fed to the decoder before the first access unit.
    std::vector<std::vector<uint8_t>> parameterSets;
};

// Called for each decoded picture (or a failure) during decodeFrame, on the caller's thread.
using DecompressionOutputHandler = std::function<void(int32_t status, PixelBuffer::Ptr image, int64_t ptsUs)>;

// Not thread-safe: one thread decodes (the decoder thread of its owner).
class VideoDecompressionSession {
public:
    static std::unique_ptr<VideoDecompressionSession> create(
        const DecompressionSpec& setup, int32_t* status = nullptr);
    ~VideoDecompressionSession();

    // Decodes one access unit: Annex B when `nalLengthSize` is 0, otherwise NAL units with
    // big-endian length prefixes of that size (1, 2 or 4). Pictures the decoder puts out during
    // the call go to `handler`. Returns the status of feeding the unit.
    int32_t decodeFrame(const uint8_t* data, size_t size, int64_t ptsUs,
        const DecompressionOutputHandler& handler, int nalLengthSize = 0);
    // True when the session can go on with other parameter sets of its codec (the decoder takes
    // resolution and format changes in the stream); they are then fed before the next unit.
    bool canAcceptParameterSets(const std::vector<std::vector<uint8_t>>& parameterSets) const;
    void replaceParameterSets(std::vector<std::vector<uint8_t>> parameterSets);
    // Whether the picture last handed to a handler was marked by the decoder as damaged (decoded
    // from missing or broken reference data and concealed); such pictures still reach the handler.
    bool lastPictureConcealed() const;
    // Puts out pictures the decoder still holds; the session keeps working afterwards.
    void finishDelayedFrames(const DecompressionOutputHandler& handler);
    void invalidate();

private:
    struct Impl;
    explicit VideoDecompressionSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Converts length-prefixed NAL units to Annex B. False when the prefixes do not consume the input
// exactly, a length is zero or the prefix size is not 1, 2 or 4.
bool lengthPrefixedToAnnexB(const uint8_t* data, size_t size, int nalLengthSize, std::vector<uint8_t>& out);

} // namespace kovra::platform
