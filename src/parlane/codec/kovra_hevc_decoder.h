#pragma once
// The viewer's own H.265 decoder: Annex B access units in, BGRA pictures out (full chroma kept),
// decoded synchronously on the caller's thread. Parameter sets are kept aside and the
// decompression session is rebuilt from them when they change or the session is lost. After a
// loss or a missing reference, pictures are withheld and a key frame asked for until one comes.

#include "parlane/codec/annex_b.h"
#include "platform/pixel_buffer.h"
#include "platform/video_decompression.h"
#include "webrtc/video_codec.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace parlane {

class KovraHEVCDecoder : public kovra::webrtc::VideoDecoder {
public:
    KovraHEVCDecoder();
    ~KovraHEVCDecoder() override;

    void setCallback(DecodedFrameCallback callback) override;
    int startDecode(int numberOfCores) override;
    int decode(const kovra::webrtc::EncodedImage& image, bool missingFrames) override;
    int releaseDecoder() override;
    std::string implementationName() const override;

    // Refusals since the last delivered picture or release.
    int64_t consecutiveErrors() const;

    // RTP timestamp (90 kHz) to nanoseconds.
    static int64_t timeStampNs(uint32_t rtpTimeStamp);

private:
    bool rebuildFormatLocked();
    // The decoded picture in BGRA (itself when it already is); nullptr when it cannot be converted.
    kovra::platform::PixelBuffer::Ptr toBgra(kovra::platform::PixelBuffer::Ptr picture);
    int fail(const std::string& message);

    mutable std::mutex lock_;
    DecodedFrameCallback callback_;
    std::shared_ptr<kovra::platform::VideoDecompressionSession> session_;
    std::optional<std::vector<NalBytes>> format_; // VPS, SPS, PPS the session was made for or accepted
    std::optional<NalBytes> vps_, sps_, pps_;
    int64_t consecutiveErrors_ = 0;
    std::pair<int, int> loggedSize_ { 0, 0 }; // the size whose first frame was logged
    // Decoding thread only.
    bool damaged_ = false; // pictures are withheld until a key frame
    kovra::platform::PixelBufferPool::Ptr bgraPool_;
    kovra::platform::PixelTransfer transfer_;
};

} // namespace parlane
