#pragma once
// Video compression sessions (H.264 and HEVC) over libavcodec, shaped like the platform's
// compression session: named session properties, per-frame output handlers, frames encoded on the
// session's own worker thread.

#include "platform/pixel_buffer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kovra::platform {

enum class VideoCodecType { H264, Hevc };

// Status codes of the compression and decompression sessions (0 = success). Values are the
// original platform's so logs read the same.
namespace VideoStatus {
constexpr int32_t ok = 0;
constexpr int32_t propertyNotSupported = -12900;
constexpr int32_t propertyReadOnly = -12901;
constexpr int32_t parameter = -12902;
constexpr int32_t invalidSession = -12903;
constexpr int32_t allocationFailed = -12904;
constexpr int32_t pixelTransferNotSupported = -12905;
constexpr int32_t couldNotFindEncoder = -12908;
constexpr int32_t videoDecoderBadData = -12909;
constexpr int32_t videoDecoderUnsupportedDataFormat = -12910;
constexpr int32_t videoDecoderMalfunction = -12911;
constexpr int32_t videoEncoderMalfunction = -12912;
constexpr int32_t couldNotFindDecoder = -12906;
} // namespace VideoStatus

// Encode-info flags handed to output handlers.
namespace EncodeInfoFlags {
constexpr uint32_t asynchronous = 1u << 0;
constexpr uint32_t frameDropped = 1u << 1;
} // namespace EncodeInfoFlags

// Property value: Boolean, integer, real number, text or a list of numbers.
using VideoPropertyValue = std::variant<bool, int64_t, double, std::string, std::vector<double>>;

// Session property keys (see the mapping table in docs/VIDEO_SESSIONS.md).
namespace CompressionProperty {
constexpr const char* profileLevel = "ProfileLevel"; // text, e.g. "HEVC_Main444_AutoLevel"
constexpr const char* realTime = "RealTime"; // Boolean
constexpr const char* allowFrameReordering = "AllowFrameReordering"; // Boolean
constexpr const char* averageBitRate = "AverageBitRate"; // bits per second
constexpr const char* dataRateLimits = "DataRateLimits"; // [bytes, seconds]
constexpr const char* expectedFrameRate = "ExpectedFrameRate"; // frames per second
constexpr const char* maxKeyFrameInterval = "MaxKeyFrameInterval"; // frames
constexpr const char* maxKeyFrameIntervalDuration = "MaxKeyFrameIntervalDuration"; // seconds
constexpr const char* maxFrameDelayCount = "MaxFrameDelayCount"; // frames
constexpr const char* prioritizeEncodingSpeedOverQuality = "PrioritizeEncodingSpeedOverQuality"; // Boolean
constexpr const char* quality = "Quality"; // 0.0 ... 1.0; constant quality while no AverageBitRate
constexpr const char* colorPrimaries = "ColorPrimaries"; // "ITU_R_709_2"
constexpr const char* transferFunction = "TransferFunction"; // "ITU_R_709_2"
constexpr const char* yCbCrMatrix = "YCbCrMatrix"; // "ITU_R_709_2"
} // namespace CompressionProperty

// Profile-level values accepted by ProfileLevel.
namespace ProfileLevel {
constexpr const char* hevcMain = "HEVC_Main_AutoLevel";
constexpr const char* hevcMain10 = "HEVC_Main10_AutoLevel";
constexpr const char* hevcMain444 = "HEVC_Main444_AutoLevel";
constexpr const char* hevcMain44410 = "HEVC_Main44410_AutoLevel";
constexpr const char* h264Baseline = "H264_Baseline_AutoLevel";
constexpr const char* h264ConstrainedBaseline = "H264_ConstrainedBaseline_AutoLevel";
constexpr const char* h264Main = "H264_Main_AutoLevel";
constexpr const char* h264High = "H264_High_AutoLevel";
constexpr const char* h264ConstrainedHigh = "H264_ConstrainedHigh_AutoLevel";
// Full chroma at 10 bits (High 4:4:4 Predictive); an extension of this project.
constexpr const char* h264High44410 = "H264_High44410_AutoLevel";
} // namespace ProfileLevel

constexpr const char* colorItuR709 = "ITU_R_709_2";

// What a session is made for.
struct CompressionSpec {
    VideoCodecType codec = VideoCodecType::Hevc;
    int width = 0;
    int height = 0;
    // Encoder requirements. Software codecs stand in for the hardware encoder here, so requiring
    // hardware is accepted; low-latency rate control is what the session always does.
    bool requireHardwareAcceleratedEncoder = false;
    bool enableLowLatencyRateControl = false;
    // Output NAL units with 4-byte big-endian length prefixes and parameter sets only in
    // `EncodedSample::parameterSets` (true), or as an Annex B byte stream with parameter sets
    // in front of every keyframe (false).
    bool lengthPrefixed = false;
    // Software encoders fall behind on large pictures: by default at most one frame waits while
    // the encoder works, and a newer frame replaces it (the replaced one completes with
    // frameDropped, from encodeFrame on the submitting thread), so latency stays about one encode
    // and the frame rate falls instead. A waiting frame that forces a key frame stays, with the
    // newest behind it, unless the newest forces one too. `everyFrame` queues every frame (for
    // files, tests and self-tests that submit a batch).
    enum class Queueing { newestWins, everyFrame };
    Queueing queueing = Queueing::newestWins;
};

// One encoded access unit.
struct EncodedSample {
    std::vector<uint8_t> data;
    std::vector<std::vector<uint8_t>> parameterSets; // VPS, SPS, PPS (HEVC) or SPS, PPS (H.264); keyframes
    int nalLengthSize = 0; // 4 when length-prefixed, 0 for Annex B
    bool keyframe = false; // the "not sync" attachment is its negation
    int64_t ptsUs = 0;
    int width = 0;
    int height = 0;
};

// Per-frame options.
struct EncodeFrameOptions {
    bool forceKeyFrame = false;
};

// Called once per submitted frame on the session's worker thread (for a frame replaced while it
// waited: on the thread that submitted its replacement): status, EncodeInfoFlags and the sample
// (absent on failure or when the frame was dropped). Must not throw.
using CompressionOutputHandler
    = std::function<void(int32_t status, uint32_t flags, const EncodedSample* sample)>;

// A compression session. Thread-safe: properties may be set and frames submitted from any thread;
// encoded outputs arrive on the session's worker thread in submission order.
class VideoCompressionSession {
public:
    // Creates a session; on failure returns nullptr and sets `status`.
    static std::unique_ptr<VideoCompressionSession> create(
        const CompressionSpec& setup, int32_t* status = nullptr);
    ~VideoCompressionSession(); // invalidates: pending frames complete with frameDropped

    int32_t setProperty(const std::string& key, const VideoPropertyValue& value);
    // Current value, or nullopt with `status` set to propertyNotSupported.
    std::optional<VideoPropertyValue> property(const std::string& key, int32_t* status = nullptr) const;
    // Every supported key with its value kind ("Boolean", "Number", "Text", "List").
    std::map<std::string, std::string> supportedProperties() const;

    // Opens the encoder with the properties set so far (done by the first frame otherwise).
    int32_t prepareToEncodeFrames();
    // Queues a frame; `handler` runs once for it. Returns an error (and never calls the handler)
    // when the session is invalid or the buffer is unusable.
    int32_t encodeFrame(PixelBuffer::Ptr buffer, int64_t ptsUs, const EncodeFrameOptions& options,
        CompressionOutputHandler handler);
    // Waits until every queued frame has come out. Bounded by `timeoutMs`; false on time-out.
    bool completeFrames(int timeoutMs = 10000);
    // Stops the session; queued frames complete with frameDropped. Idempotent. Not to be called
    // (nor the session destroyed) from its own output handler.
    void invalidate();

    int queuedFrames() const;

private:
    struct Impl;
    explicit VideoCompressionSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Parameter sets and NAL helpers shared by both sessions.
namespace nal {
// Splits an Annex B byte stream into NAL units (without start codes).
std::vector<std::vector<uint8_t>> splitAnnexB(const uint8_t* data, size_t size);
// The NAL unit type of a unit of the given codec.
int unitType(VideoCodecType codec, const std::vector<uint8_t>& unit);
// True for VPS/SPS/PPS (HEVC) or SPS/PPS (H.264).
bool isParameterSet(VideoCodecType codec, const std::vector<uint8_t>& unit);
} // namespace nal

} // namespace kovra::platform
