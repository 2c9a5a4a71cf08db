// Stock software codecs of the default factories, over the platform's compression and
// decompression sessions (libx264/libx265 encoders, libavcodec H.264/HEVC decoders).
#include "platform/video_compression.h"
#include "platform/video_decompression.h"
#include "webrtc/internal/gst_glue.h"
#include "webrtc/video_codec.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kovra::webrtc {
namespace {

using platform::VideoCodecType;
namespace VideoStatus = platform::VideoStatus;
namespace CompressionProperty = platform::CompressionProperty;

std::string upper(std::string s)
{
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool isH265(const std::string& name)
{
    const std::string n = upper(name);
    return n == "H265" || n == "HEVC";
}

bool isH264(const std::string& name)
{
    return upper(name) == "H264";
}

// encode() returns once the session is done with the frame, so the caller takes its newest picture
// just when the encoder is free: no picture waits a whole encode time behind the one before, the
// caller's newest-frame-wins queue stays in charge of dropping, and frames never pile up in the
// session.
// Frames the codec itself holds (libx265 keeps a few for its frame threads) do not count, up to
// this many: they come out as later frames go in, and release drains them.
constexpr int kMaxFramesHeldByCodec = 16;
constexpr auto kEncodeWait = std::chrono::seconds(2);
constexpr int kDrainTimeoutMs = 1000;

class SessionVideoEncoder final : public VideoEncoder {
public:
    explicit SessionVideoEncoder(VideoCodecType codec)
        : codec_(codec)
    {
    }
    ~SessionVideoEncoder() override { releaseEncoder(); }

    void setCallback(EncodedImageCallback callback) override
    {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
    }

    int startEncode(const VideoEncoderSettings& settings, int) override
    {
        releaseEncoder();
        bitrateKbps_ = settings.startBitrateKbps ? settings.startBitrateKbps : 2500;
        framerate_ = settings.maxFramerate ? settings.maxFramerate : 30;
        return kVideoCodecOk;
    }

    int releaseEncoder() override
    {
        // Frames the codec still holds come out first; invalidation then waits for the
        // session's worker, so no output arrives after this.
        if (session_)
            session_->completeFrames(kDrainTimeoutMs);
        session_.reset();
        std::lock_guard lock(mutex_);
        inFlight_ = 0;
        width_ = height_ = 0;
        return kVideoCodecOk;
    }

    int encode(const VideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) override
    {
        auto pixels = toPixelBuffer(frame.buffer());
        if (!pixels)
            return kVideoCodecError;
        if (!session_ || frame.width() != width_ || frame.height() != height_) {
            if (!open(frame.width(), frame.height()))
                return kVideoCodecError;
        }
        {
            // The session's worker reports no event when it takes a frame: look again every
            // millisecond (outputs wake the wait at once).
            const auto deadline = std::chrono::steady_clock::now() + kEncodeWait;
            std::unique_lock lock(mutex_);
            while (session_->queuedFrames() > 0 || inFlight_ >= kMaxFramesHeldByCodec) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    detail::log(LogSeverity::error, "the encoder is stuck");
                    return kVideoCodecError;
                }
                drained_.wait_for(lock, std::chrono::milliseconds(1));
            }
            ++inFlight_;
        }
        platform::EncodeFrameOptions options;
        options.forceKeyFrame = std::find(frameTypes.begin(), frameTypes.end(), VideoFrameType::videoFrameKey)
            != frameTypes.end();
        const int64_t timeStampNs = frame.timeStampNs();
        const VideoRotation rotation = frame.rotation();
        const int32_t status = session_->encodeFrame(pixels, timeStampNs / 1000, options,
            [this, timeStampNs, rotation](int32_t status, uint32_t, const platform::EncodedSample* sample) {
                if (status == VideoStatus::ok && sample)
                    deliver(*sample, timeStampNs, rotation);
                else if (status != VideoStatus::ok)
                    detail::log(
                        LogSeverity::warning, "the encoder failed a frame: " + std::to_string(status));
                {
                    std::lock_guard lock(mutex_);
                    --inFlight_;
                }
                drained_.notify_all();
            });
        if (status != VideoStatus::ok) {
            std::lock_guard lock(mutex_);
            --inFlight_;
            return kVideoCodecError;
        }
        {
            const auto deadline = std::chrono::steady_clock::now() + kEncodeWait;
            std::unique_lock lock(mutex_);
            while (session_->queuedFrames() > 0) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    detail::log(LogSeverity::error, "the encoder is stuck");
                    return kVideoCodecError;
                }
                drained_.wait_for(lock, std::chrono::milliseconds(1));
            }
        }
        return kVideoCodecOk;
    }

    int setBitrate(uint32_t bitrateKbps, uint32_t framerate) override
    {
        if (bitrateKbps == 0)
            return kVideoCodecOk;
        bitrateKbps_ = bitrateKbps;
        if (framerate)
            framerate_ = framerate;
        // The session re-tunes libx264 in place and re-opens libx265 only on a large move.
        if (session_)
            applyRate(*session_);
        return kVideoCodecOk;
    }

    std::string implementationName() const override
    {
        return codec_ == VideoCodecType::Hevc ? "libx265" : "libx264";
    }

private:
    bool open(int w, int h)
    {
        if (session_)
            session_->completeFrames(kDrainTimeoutMs); // frames of the old size go out first
        session_.reset();
        platform::CompressionSpec setup;
        setup.codec = codec_;
        setup.width = w;
        setup.height = h;
        setup.enableLowLatencyRateControl = true;
        int32_t status = VideoStatus::ok;
        auto session = platform::VideoCompressionSession::create(setup, &status);
        if (!session) {
            detail::log(LogSeverity::error, "the encoder did not open: " + std::to_string(status));
            return false;
        }
        session->setProperty(CompressionProperty::realTime, true);
        session->setProperty(CompressionProperty::allowFrameReordering, false);
        // Every frame should come out before the next goes in (libx265 otherwise keeps a few).
        session->setProperty(CompressionProperty::maxFrameDelayCount, int64_t(0));
        session->setProperty(CompressionProperty::prioritizeEncodingSpeedOverQuality, true);
        // Key frames on request (and as a rare safety net), never on a fixed short cadence.
        session->setProperty(CompressionProperty::maxKeyFrameInterval, int64_t(100000));
        session->setProperty(CompressionProperty::profileLevel,
            std::string(codec_ == VideoCodecType::Hevc ? platform::ProfileLevel::hevcMain
                                                       : platform::ProfileLevel::h264ConstrainedBaseline));
        applyRate(*session);
        if (const int32_t rc = session->prepareToEncodeFrames(); rc != VideoStatus::ok) {
            detail::log(LogSeverity::error, "the encoder did not open: " + std::to_string(rc));
            return false;
        }
        session_ = std::move(session);
        std::lock_guard lock(mutex_);
        inFlight_ = 0;
        width_ = w;
        height_ = h;
        return true;
    }

    void applyRate(platform::VideoCompressionSession& session) const
    {
        const double bps = double(bitrateKbps_) * 1000;
        const double fps = std::max(1u, framerate_);
        // A rate buffer of two frames keeps single frames small, which keeps latency low.
        const double window = 2.0 / fps;
        session.setProperty(CompressionProperty::averageBitRate, int64_t(bps));
        session.setProperty(CompressionProperty::expectedFrameRate, fps);
        session.setProperty(
            CompressionProperty::dataRateLimits, std::vector<double> { bps / 8 * window, window });
    }

    void deliver(const platform::EncodedSample& sample, int64_t timeStampNs, VideoRotation rotation)
    {
        EncodedImage image;
        image.buffer = sample.data;
        image.encodedWidth = sample.width;
        image.encodedHeight = sample.height;
        image.frameType = sample.keyframe ? VideoFrameType::videoFrameKey : VideoFrameType::videoFrameDelta;
        image.timeStampNs = timeStampNs;
        image.rotation = rotation;
        image.captureTimeMs = timeStampNs / 1000000;
        image.timeStamp = uint32_t((timeStampNs / 1000) * 9 / 100);
        EncodedImageCallback cb;
        {
            std::lock_guard lock(mutex_);
            cb = callback_;
        }
        if (cb)
            cb(image);
    }

    const VideoCodecType codec_;
    std::mutex mutex_;
    std::condition_variable drained_;
    EncodedImageCallback callback_;
    int inFlight_ = 0;
    uint32_t bitrateKbps_ = 2500, framerate_ = 30;
    int width_ = 0, height_ = 0;
    std::unique_ptr<platform::VideoCompressionSession> session_;
};

class SessionVideoDecoder final : public VideoDecoder {
public:
    explicit SessionVideoDecoder(VideoCodecType codec)
        : codec_(codec)
    {
    }
    ~SessionVideoDecoder() override { releaseDecoder(); }

    void setCallback(DecodedFrameCallback callback) override
    {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
    }

    int startDecode(int) override
    {
        releaseDecoder();
        platform::DecompressionSpec setup;
        setup.codec = codec_;
        int32_t status = VideoStatus::ok;
        session_ = platform::VideoDecompressionSession::create(setup, &status);
        return session_ ? kVideoCodecOk : kVideoCodecError;
    }

    int decode(const EncodedImage& image, bool missingFrames) override
    {
        if (!session_ && startDecode(2) != kVideoCodecOk)
            return kVideoCodecError;
        if (image.buffer.empty())
            return kVideoCodecError;
        // After a loss, once the decoder concealed damage, or after a unit it refused, pictures are
        // grey or smeared until the next key frame: none of them is handed on, and the caller is
        // asked for a key frame.
        const bool key = image.frameType == VideoFrameType::videoFrameKey;
        if (key)
            damaged_ = false;
        else if (missingFrames)
            damaged_ = true;
        bool concealed = false;
        const int64_t ptsUs = image.timeStampNs / 1000;
        const int32_t status = session_->decodeFrame(image.buffer.data(), image.buffer.size(), ptsUs,
            [&](int32_t status, platform::PixelBuffer::Ptr picture, int64_t pts) {
                if (status != VideoStatus::ok || !picture)
                    return;
                if (session_->lastPictureConcealed())
                    damaged_ = true;
                if (damaged_) {
                    concealed = true;
                    return;
                }
                // Without reordering the picture is this unit's; otherwise only its time is known.
                deliver(std::move(picture), pts == ptsUs ? image.timeStampNs : pts * 1000, image.rotation);
            });
        if (status != VideoStatus::ok) {
            damaged_ = true; // what refers to the unit the decoder refused is damaged too
            return kVideoCodecError;
        }
        return concealed || damaged_ ? kVideoCodecOkRequestKeyFrame : kVideoCodecOk;
    }

    int releaseDecoder() override
    {
        session_.reset();
        return kVideoCodecOk;
    }

    std::string implementationName() const override
    {
        return codec_ == VideoCodecType::Hevc ? "libavcodec hevc" : "libavcodec h264";
    }

private:
    void deliver(platform::PixelBuffer::Ptr picture, int64_t timeStampNs, VideoRotation rotation)
    {
        std::shared_ptr<PlanarBuffer> buffer = PlanarBuffer::wrap(picture);
        if (!buffer) {
            // A format renderers cannot take as it is (a bi-planar 10-bit one): hand on I420.
            auto converted = transfer_.convert(*picture, platform::PixelFormat::I420Video);
            buffer = PlanarBuffer::wrap(std::move(converted));
        }
        if (!buffer) {
            detail::log(LogSeverity::warning, "decoded picture in an unsupported pixel format");
            return;
        }
        DecodedFrameCallback cb;
        {
            std::lock_guard lock(mutex_);
            cb = callback_;
        }
        if (cb)
            cb(VideoFrame(std::move(buffer), rotation, timeStampNs));
    }

    const VideoCodecType codec_;
    std::mutex mutex_;
    DecodedFrameCallback callback_;
    platform::PixelTransfer transfer_;
    std::unique_ptr<platform::VideoDecompressionSession> session_;
    bool damaged_ = false; // decoding thread only
};

bool hasEncoder(VideoCodecType codec)
{
    // Probing with the smallest session tells whether the library is there.
    int32_t status = VideoStatus::ok;
    platform::CompressionSpec setup;
    setup.codec = codec;
    setup.width = 16;
    setup.height = 16;
    return platform::VideoCompressionSession::create(setup, &status) != nullptr;
}

bool h264Available()
{
    static const bool available = hasEncoder(VideoCodecType::H264);
    return available;
}

bool h265Available()
{
    static const bool available = hasEncoder(VideoCodecType::Hevc);
    return available;
}

} // namespace

std::vector<VideoCodecInfo> DefaultVideoEncoderFactory::supportedCodecs() const
{
    std::vector<VideoCodecInfo> out;
    if (h264Available())
        out.push_back({ "H264",
            { { "profile-level-id", "42e01f" }, { "packetization-mode", "1" },
                { "level-asymmetry-allowed", "1" } } });
    if (h265Available())
        out.push_back({ "H265", {} });
    return out;
}

std::unique_ptr<VideoEncoder> DefaultVideoEncoderFactory::createEncoder(const VideoCodecInfo& info)
{
    if (isH264(info.name) && h264Available())
        return std::make_unique<SessionVideoEncoder>(VideoCodecType::H264);
    if (isH265(info.name) && h265Available())
        return std::make_unique<SessionVideoEncoder>(VideoCodecType::Hevc);
    return nullptr;
}

std::vector<VideoCodecInfo> DefaultVideoDecoderFactory::supportedCodecs() const
{
    return { { "H264",
                 { { "profile-level-id", "42e01f" }, { "packetization-mode", "1" },
                     { "level-asymmetry-allowed", "1" } } },
        { "H265", {} } };
}

std::unique_ptr<VideoDecoder> DefaultVideoDecoderFactory::createDecoder(const VideoCodecInfo& info)
{
    if (isH264(info.name))
        return std::make_unique<SessionVideoDecoder>(VideoCodecType::H264);
    if (isH265(info.name))
        return std::make_unique<SessionVideoDecoder>(VideoCodecType::Hevc);
    return nullptr;
}

} // namespace kovra::webrtc
