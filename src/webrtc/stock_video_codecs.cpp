// Stock software codecs of the default factories: libx264/libx265 encoders and the libavcodec
// H.264/HEVC decoders.
#include "webrtc/detail/gst_glue.h"
#include "webrtc/video_codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <mutex>

namespace kovra::webrtc {
namespace {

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

std::string avError(int code)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

class AvVideoEncoder final : public VideoEncoder {
public:
    explicit AvVideoEncoder(bool hevc)
        : hevc_(hevc)
    {
    }
    ~AvVideoEncoder() override { releaseEncoder(); }

    void setCallback(EncodedImageCallback callback) override
    {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
    }

    int startEncode(const VideoEncoderSettings& settings, int numberOfCores) override
    {
        releaseEncoder();
        settings_ = settings;
        cores_ = numberOfCores;
        bitrateKbps_ = settings.startBitrateKbps ? settings.startBitrateKbps : 2500;
        framerate_ = settings.maxFramerate ? settings.maxFramerate : 30;
        return kVideoCodecOk;
    }

    int releaseEncoder() override
    {
        if (ctx_)
            avcodec_free_context(&ctx_);
        if (frame_)
            av_frame_free(&frame_);
        if (packet_)
            av_packet_free(&packet_);
        width_ = height_ = 0;
        return kVideoCodecOk;
    }

    int encode(const VideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) override
    {
        if (!frame.buffer())
            return kVideoCodecError;
        const bool wantKey = std::find(frameTypes.begin(), frameTypes.end(), VideoFrameType::videoFrameKey)
            != frameTypes.end();
        if (frame.width() != width_ || frame.height() != height_ || rateChanged_) {
            if (!open(frame.width(), frame.height()))
                return kVideoCodecError;
        }
        std::shared_ptr<const PlanarBuffer> i420;
        try {
            i420 = frame.buffer()->toI420();
        } catch (const std::exception& e) {
            detail::log(LogSeverity::error, std::string("encoder input conversion failed: ") + e.what());
            return kVideoCodecError;
        }
        if (av_frame_make_writable(frame_) < 0)
            return kVideoCodecError;
        for (int i = 0; i < 3; ++i) {
            const int rows = i == 0 ? height_ : (height_ + 1) / 2;
            const int bytes = i == 0 ? width_ : (width_ + 1) / 2;
            for (int r = 0; r < rows; ++r)
                std::copy_n(i420->planeData(i) + size_t(r) * i420->planeStride(i), bytes,
                    frame_->data[i] + size_t(r) * frame_->linesize[i]);
        }
        frame_->pts = pts_++;
        frame_->pict_type = wantKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        frame_->key_frame = wantKey ? 1 : 0;
        pending_.push_back({ frame.timeStampNs(), frame.rotation() });
        int rc = avcodec_send_frame(ctx_, frame_);
        if (rc < 0) {
            detail::log(LogSeverity::error, "encoder refused a frame: " + avError(rc));
            pending_.pop_back();
            return kVideoCodecError;
        }
        return drain();
    }

    int setBitrate(uint32_t bitrateKbps, uint32_t framerate) override
    {
        if (bitrateKbps == 0)
            return kVideoCodecOk;
        // x265 through libavcodec cannot retarget live: re-open only on a notable change.
        const double ratio = bitrateKbps_ ? double(bitrateKbps) / bitrateKbps_ : 2.0;
        if (!hevc_ && ctx_ && (!framerate || framerate == framerate_)) {
            // libx264 through libavcodec picks up a new bit rate on the next frame.
            bitrateKbps_ = bitrateKbps;
            ctx_->bit_rate = int64_t(bitrateKbps) * 1000;
            ctx_->rc_max_rate = ctx_->bit_rate;
            return kVideoCodecOk;
        }
        if (ratio < 0.85 || ratio > 1.15 || (framerate && framerate != framerate_)) {
            bitrateKbps_ = bitrateKbps;
            if (framerate)
                framerate_ = framerate;
            rateChanged_ = true;
        }
        return kVideoCodecOk;
    }

    std::string implementationName() const override { return hevc_ ? "libx265" : "libx264"; }

private:
    bool open(int w, int h)
    {
        releaseEncoder();
        rateChanged_ = false;
        const AVCodec* codec = avcodec_find_encoder_by_name(hevc_ ? "libx265" : "libx264");
        if (!codec) {
            detail::log(LogSeverity::error,
                hevc_ ? "no libx265 encoder in libavcodec" : "no libx264 encoder in libavcodec");
            return false;
        }
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->width = w;
        ctx_->height = h;
        ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx_->time_base = AVRational { 1, int(framerate_) };
        ctx_->framerate = AVRational { int(framerate_), 1 };
        ctx_->bit_rate = int64_t(bitrateKbps_) * 1000;
        ctx_->rc_max_rate = ctx_->bit_rate;
        ctx_->rc_buffer_size = int(ctx_->bit_rate / std::max(1u, framerate_) * 2);
        ctx_->gop_size = 100000; // key frames only on request
        ctx_->max_b_frames = 0;
        ctx_->thread_count = std::clamp(cores_, 1, 4);
        av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
        av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
        if (hevc_) {
            av_opt_set(ctx_->priv_data, "x265-params", "repeat-headers=1:log-level=error", 0);
            av_opt_set(ctx_->priv_data, "forced-idr", "1", 0);
        } else {
            av_opt_set(ctx_->priv_data, "x264-params", "repeat-headers=1", 0);
            av_opt_set(ctx_->priv_data, "forced-idr", "1", 0);
            ctx_->profile = FF_PROFILE_H264_CONSTRAINED_BASELINE;
        }
        int rc = avcodec_open2(ctx_, codec, nullptr);
        if (rc < 0) {
            detail::log(LogSeverity::error, "encoder did not open: " + avError(rc));
            avcodec_free_context(&ctx_);
            return false;
        }
        frame_ = av_frame_alloc();
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = w;
        frame_->height = h;
        if (av_frame_get_buffer(frame_, 32) < 0)
            return false;
        packet_ = av_packet_alloc();
        width_ = w;
        height_ = h;
        pts_ = 0;
        pending_.clear();
        return true;
    }

    int drain()
    {
        for (int guard = 0; guard < 64; ++guard) {
            int rc = avcodec_receive_packet(ctx_, packet_);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return kVideoCodecOk;
            if (rc < 0)
                return kVideoCodecError;
            EncodedImage image;
            image.buffer.assign(packet_->data, packet_->data + packet_->size);
            image.encodedWidth = width_;
            image.encodedHeight = height_;
            image.frameType = (packet_->flags & AV_PKT_FLAG_KEY) ? VideoFrameType::videoFrameKey
                                                                 : VideoFrameType::videoFrameDelta;
            if (!pending_.empty()) {
                image.timeStampNs = pending_.front().first;
                image.rotation = pending_.front().second;
                pending_.erase(pending_.begin());
            }
            image.captureTimeMs = image.timeStampNs / 1000000;
            image.timeStamp = uint32_t((image.timeStampNs / 1000) * 9 / 100);
            av_packet_unref(packet_);
            EncodedImageCallback cb;
            {
                std::lock_guard lock(mutex_);
                cb = callback_;
            }
            if (cb)
                cb(image);
        }
        return kVideoCodecOk;
    }

    const bool hevc_;
    std::mutex mutex_;
    EncodedImageCallback callback_;
    VideoEncoderSettings settings_;
    int cores_ = 1;
    uint32_t bitrateKbps_ = 2500, framerate_ = 30;
    bool rateChanged_ = false;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int width_ = 0, height_ = 0;
    int64_t pts_ = 0;
    std::vector<std::pair<int64_t, VideoRotation>> pending_;
};

class AvVideoDecoder final : public VideoDecoder {
public:
    explicit AvVideoDecoder(bool hevc)
        : hevc_(hevc)
    {
    }
    ~AvVideoDecoder() override { releaseDecoder(); }

    void setCallback(DecodedFrameCallback callback) override
    {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
    }

    int startDecode(int numberOfCores) override
    {
        releaseDecoder();
        const AVCodec* codec = avcodec_find_decoder(hevc_ ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        if (!codec)
            return kVideoCodecError;
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->thread_count = std::clamp(numberOfCores, 1, 4);
        ctx_->thread_type = FF_THREAD_SLICE; // frame threads would add a frame of delay each
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (avcodec_open2(ctx_, codec, nullptr) < 0) {
            avcodec_free_context(&ctx_);
            return kVideoCodecError;
        }
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        return kVideoCodecOk;
    }

    int decode(const EncodedImage& image, bool) override
    {
        if (!ctx_ && startDecode(2) != kVideoCodecOk)
            return kVideoCodecError;
        packet_->data = const_cast<uint8_t*>(image.buffer.data());
        packet_->size = int(image.buffer.size());
        packet_->pts = image.timeStampNs;
        int rc = avcodec_send_packet(ctx_, packet_);
        packet_->data = nullptr;
        packet_->size = 0;
        if (rc < 0 && rc != AVERROR(EAGAIN))
            return kVideoCodecError;
        for (int guard = 0; guard < 16; ++guard) {
            rc = avcodec_receive_frame(ctx_, frame_);
            if (rc < 0)
                break;
            deliver(image);
            av_frame_unref(frame_);
        }
        return kVideoCodecOk;
    }

    int releaseDecoder() override
    {
        if (ctx_)
            avcodec_free_context(&ctx_);
        if (frame_)
            av_frame_free(&frame_);
        if (packet_)
            av_packet_free(&packet_);
        return kVideoCodecOk;
    }

    std::string implementationName() const override { return hevc_ ? "libavcodec hevc" : "libavcodec h264"; }

private:
    void deliver(const EncodedImage& image)
    {
        VideoPixelFormat format;
        switch (frame_->format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
            format = VideoPixelFormat::i420;
            break;
        case AV_PIX_FMT_YUV444P:
        case AV_PIX_FMT_YUVJ444P:
            format = VideoPixelFormat::i444;
            break;
        case AV_PIX_FMT_YUV444P10LE:
            format = VideoPixelFormat::i444p10;
            break;
        case AV_PIX_FMT_NV12:
            format = VideoPixelFormat::nv12;
            break;
        default:
            detail::log(LogSeverity::warning, "decoded picture in an unsupported pixel format");
            return;
        }
        const uint8_t* planes[3] = { frame_->data[0], frame_->data[1], frame_->data[2] };
        const int strides[3] = { frame_->linesize[0], frame_->linesize[1], frame_->linesize[2] };
        auto buffer = PlanarBuffer::copy(frame_->width, frame_->height, format, planes, strides);
        DecodedFrameCallback cb;
        {
            std::lock_guard lock(mutex_);
            cb = callback_;
        }
        if (cb)
            cb(VideoFrame(buffer, image.rotation, image.timeStampNs));
    }

    const bool hevc_;
    std::mutex mutex_;
    DecodedFrameCallback callback_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
};

} // namespace

std::vector<VideoCodecInfo> DefaultVideoEncoderFactory::supportedCodecs() const
{
    std::vector<VideoCodecInfo> out;
    if (avcodec_find_encoder_by_name("libx264"))
        out.push_back({ "H264",
            { { "profile-level-id", "42e01f" }, { "packetization-mode", "1" },
                { "level-asymmetry-allowed", "1" } } });
    if (avcodec_find_encoder_by_name("libx265"))
        out.push_back({ "H265", {} });
    return out;
}

std::unique_ptr<VideoEncoder> DefaultVideoEncoderFactory::createEncoder(const VideoCodecInfo& info)
{
    if (isH264(info.name) && avcodec_find_encoder_by_name("libx264"))
        return std::make_unique<AvVideoEncoder>(false);
    if (isH265(info.name) && avcodec_find_encoder_by_name("libx265"))
        return std::make_unique<AvVideoEncoder>(true);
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
        return std::make_unique<AvVideoDecoder>(false);
    if (isH265(info.name))
        return std::make_unique<AvVideoDecoder>(true);
    return nullptr;
}

} // namespace kovra::webrtc
