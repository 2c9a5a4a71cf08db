// Encoder and decoder interfaces and their factories. The layer's video path asks the encoder
// factory of its PeerConnectionFactory for an encoder per sending stream and the decoder factory
// for a decoder per received stream; products plug their own codecs in through these hooks.
//
// Threads: one encoder (or decoder) instance is driven by one thread of the layer at a time;
// its callback may be called from that thread or from any thread of the codec's own.
#pragma once

#include "webrtc/video_frame.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kovra::webrtc {

/// Frame kinds, numbered as the RTP stack numbers them (3 key, 4 delta).
enum class VideoFrameType {
    emptyFrame = 0,
    audioFrameSpeech = 1,
    audioFrameCN = 2,
    videoFrameKey = 3,
    videoFrameDelta = 4
};

/// Return codes of codec calls.
inline constexpr int kVideoCodecOk = 0;
inline constexpr int kVideoCodecError = -1;
/// Decoded, but the picture was withheld as damaged (after a loss): a key frame is needed.
inline constexpr int kVideoCodecOkRequestKeyFrame = 1;

/// One encoded access unit in Annex B form (start codes; parameter sets before key frames).
struct EncodedImage {
    std::vector<uint8_t> buffer;
    uint32_t timeStamp = 0; ///< RTP timestamp, 90 kHz
    int64_t captureTimeMs = 0;
    int64_t timeStampNs = 0; ///< the source frame's timestamp
    int encodedWidth = 0;
    int encodedHeight = 0;
    VideoFrameType frameType = VideoFrameType::videoFrameDelta;
    VideoRotation rotation = VideoRotation::rotation0;
    int qp = -1;
};

/// A codec by SDP name ("H264", "H265") and format parameters ("profile-level-id", …).
struct VideoCodecInfo {
    std::string name;
    std::map<std::string, std::string> parameters;
    bool operator==(const VideoCodecInfo&) const = default;
};

struct VideoEncoderSettings {
    std::string name; ///< codec name
    int width = 0;
    int height = 0;
    uint32_t startBitrateKbps = 0;
    uint32_t maxBitrateKbps = 0;
    uint32_t minBitrateKbps = 0;
    uint32_t maxFramerate = 30;
    uint32_t qpMax = 51;
    bool isScreencast = false;
};

class VideoEncoder {
public:
    using EncodedImageCallback = std::function<void(const EncodedImage&)>;
    virtual ~VideoEncoder() = default;
    virtual void setCallback(EncodedImageCallback callback) = 0;
    /// kVideoCodecOk or kVideoCodecError.
    virtual int startEncode(const VideoEncoderSettings& settings, int numberOfCores) = 0;
    virtual int releaseEncoder() = 0;
    /// Encodes one frame; a videoFrameKey entry in `frameTypes` asks for a key frame.
    virtual int encode(const VideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) = 0;
    /// New target rate from the bandwidth estimate.
    virtual int setBitrate(uint32_t bitrateKbps, uint32_t framerate) = 0;
    virtual std::string implementationName() const = 0;
};

class VideoDecoder {
public:
    using DecodedFrameCallback = std::function<void(const VideoFrame&)>;
    virtual ~VideoDecoder() = default;
    virtual void setCallback(DecodedFrameCallback callback) = 0;
    virtual int startDecode(int numberOfCores) = 0;
    /// Decodes one access unit; `missingFrames` tells that earlier data was lost. Returns
    /// kVideoCodecOk, kVideoCodecOkRequestKeyFrame or kVideoCodecError.
    virtual int decode(const EncodedImage& image, bool missingFrames) = 0;
    virtual int releaseDecoder() = 0;
    virtual std::string implementationName() const = 0;
};

class VideoEncoderFactory {
public:
    virtual ~VideoEncoderFactory() = default;
    virtual std::vector<VideoCodecInfo> supportedCodecs() const = 0;
    /// nullptr when the codec is not offered.
    virtual std::unique_ptr<VideoEncoder> createEncoder(const VideoCodecInfo& info) = 0;
};

class VideoDecoderFactory {
public:
    virtual ~VideoDecoderFactory() = default;
    virtual std::vector<VideoCodecInfo> supportedCodecs() const = 0;
    virtual std::unique_ptr<VideoDecoder> createDecoder(const VideoCodecInfo& info) = 0;
};

/// Stock encoders: H264 (libx264) and H265 (libx265), software, low-latency settings.
class DefaultVideoEncoderFactory : public VideoEncoderFactory {
public:
    std::vector<VideoCodecInfo> supportedCodecs() const override;
    std::unique_ptr<VideoEncoder> createEncoder(const VideoCodecInfo& info) override;
};

/// Stock decoders: H264 and H265 through libavcodec.
class DefaultVideoDecoderFactory : public VideoDecoderFactory {
public:
    std::vector<VideoCodecInfo> supportedCodecs() const override;
    std::unique_ptr<VideoDecoder> createDecoder(const VideoCodecInfo& info) override;
};

} // namespace kovra::webrtc
