#include "webrtc/internal/media_send_streams.h"

#include "webrtc/internal/gst_glue.h"
#include "webrtc/internal/media_streams.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace kovra::webrtc::detail {

// ---- sending video -------------------------------------------------------------------------

VideoSendStream::VideoSendStream(GstElement* appsrc, RtpCodecCapability codec,
    std::shared_ptr<VideoEncoderFactory> factory, std::shared_ptr<KeyFrameSignal> keyRequest)
    : appsrc_(GST_ELEMENT(gst_object_ref(appsrc)))
    , codec_(std::move(codec))
    , factory_(std::move(factory))
    , keyRequest_(std::move(keyRequest))
    , mutex_(keyRequest_->mutex)
    , cv_(keyRequest_->cv)
{
    thread_ = std::thread([this] { run(); });
}

VideoSendStream::~VideoSendStream()
{
    stop();
    gst_object_unref(appsrc_);
}

void VideoSendStream::renderFrame(const VideoFrame& frame)
{
    std::lock_guard lock(mutex_);
    const int64_t now = monotonicNs();
    stages.frameTaken(now);
    if (pending_) {
        ++stats.framesDropped; // newest frame wins: the encoder is behind
        stages.frameDroppedBehind(now);
    }
    pending_ = frame;
    last_ = frame;
    lastArrivalNs_ = now;
    cv_.notify_one();
}

void VideoSendStream::setEncoding(std::optional<RtpEncodingParameters> encoding, bool screencast)
{
    std::lock_guard lock(mutex_);
    encoding_ = std::move(encoding);
    screencast_ = screencast;
    cv_.notify_one();
}

void VideoSendStream::forgetLastFrame()
{
    std::lock_guard lock(mutex_);
    last_.reset();
}

void VideoSendStream::releaseEncoderForNoTrack()
{
    std::lock_guard lock(mutex_);
    pending_.reset();
    last_.reset();
    releaseAsked_ = true;
    cv_.notify_one();
}

void VideoSendStream::setTargetBitrate(int64_t bps)
{
    stats.targetBps = bps;
    rateDirty_ = true;
}

void VideoSendStream::setConnected(bool up)
{
    std::lock_guard lock(mutex_);
    if (up && !connected_)
        keyRequest_->requested = true;
    connected_ = up;
    cv_.notify_one();
}

std::string VideoSendStream::implementationName()
{
    std::lock_guard lock(mutex_);
    return implementation_;
}

void VideoSendStream::stop()
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
        cv_.notify_all();
    }
    if (thread_.joinable())
        thread_.join();
    if (encoder_)
        encoder_->releaseEncoder();
}

void VideoSendStream::run()
{
    for (;;) {
        std::optional<VideoFrame> frame;
        std::optional<RtpEncodingParameters> encoding;
        bool key = false;
        {
            std::unique_lock lock(mutex_);
            // A key-frame request with no new frame coming (a still screen) re-encodes the newest one.
            const auto keyForStill
                = [&] { return keyRequest_->requested && !pending_ && last_ && connected_ && encoding_; };
            cv_.wait(lock, [&] { return stopping_ || releaseAsked_ || pending_ || keyForStill(); });
            if (stopping_)
                return;
            if (std::exchange(releaseAsked_, false) && encoder_) {
                // Between frames, on the thread that owns the encoder: an encoder kept for a
                // sender without a track holds its pictures for nothing (a 1080p libx264 some
                // 30 MB, libx265 over 160 MB) until the connection goes.
                lock.unlock();
                encoder_->releaseEncoder();
                encoder_.reset();
                width_ = height_ = 0;
                lastSentNs_.reset();
                lock.lock();
            }
            if (!pending_ && !keyForStill())
                continue;
            if (pending_) {
                frame = std::move(pending_);
                pending_.reset();
            } else {
                // Timed as if it came now, so the encoder sees time go on.
                frame = VideoFrame(last_->buffer(), last_->rotation(),
                    last_->timeStampNs() + std::max<int64_t>(1, monotonicNs() - lastArrivalNs_));
            }
            encoding = encoding_;
            // Frames made before the connection is up would burst out at start: drop them.
            if (!connected_ || !encoding)
                continue;
            key = std::exchange(keyRequest_->requested, false);
        }
        if (!key && encoding->maxFramerate && *encoding->maxFramerate > 0 && lastSentNs_) {
            const int64_t minGap = int64_t(1e9 / *encoding->maxFramerate * 0.95);
            if (frame->timeStampNs() - *lastSentNs_ < minGap && frame->timeStampNs() >= *lastSentNs_)
                continue;
        }
        encodeOne(*frame, *encoding, key);
    }
}

void VideoSendStream::encodeOne(const VideoFrame& input, const RtpEncodingParameters& encoding, bool key)
{
    VideoFrame frame = input;
    const double scale = std::max(1.0, encoding.scaleResolutionDownBy.value_or(1.0));
    if (scale > 1.0) {
        const int w = std::max(2, int(input.width() / scale) & ~1),
                  h = std::max(2, int(input.height() / scale) & ~1);
        auto scaled = scaleTo(input, w, h);
        if (!scaled) {
            log(LogSeverity::warning, "a frame could not be scaled for its layer");
            return;
        }
        frame = VideoFrame(std::move(scaled), input.rotation(), input.timeStampNs());
    }
    if (!ensureEncoder(frame.width(), frame.height(), encoding))
        return;
    const std::vector<VideoFrameType> types { key ? VideoFrameType::videoFrameKey
                                                  : VideoFrameType::videoFrameDelta };
    if (rateDirty_.exchange(false) && stats.targetBps > 0)
        encoder_->setBitrate(uint32_t(stats.targetBps / 1000), uint32_t(encoding.maxFramerate.value_or(30)));
    stages.encodeBegan(frame.timeStampNs(), monotonicNs());
    if (encoder_->encode(frame, types) != kVideoCodecOk) {
        log(LogSeverity::warning, "the encoder refused a frame");
        return;
    }
    lastSentNs_ = input.timeStampNs();
}

std::shared_ptr<const VideoFrameBuffer> VideoSendStream::scaleTo(const VideoFrame& in, int w, int h)
{
    auto source = toPixelBuffer(in.buffer());
    // Same chroma sampling and depth as the source: a 4:4:4 or 10-bit layer stays one.
    auto out = source ? scaler_.convert(*source, scaledFormat(source->format()), w, h) : nullptr;
    return PlanarBuffer::wrap(std::move(out));
}

bool VideoSendStream::ensureEncoder(int w, int h, const RtpEncodingParameters& encoding)
{
    if (encoder_ && w == width_ && h == height_)
        return true;
    if (!encoder_) {
        VideoCodecInfo info { codec_.name, codec_.parameters };
        encoder_ = factory_ ? factory_->createEncoder(info) : nullptr;
        if (!encoder_) {
            if (!reportedMissing_)
                log(LogSeverity::error, "no encoder for " + codec_.name);
            reportedMissing_ = true;
            return false;
        }
        {
            std::lock_guard lock(mutex_);
            implementation_ = encoder_->implementationName();
        }
        encoder_->setCallback([this](const EncodedImage& image) { push(image); });
    }
    VideoEncoderSettings s;
    s.name = codec_.name;
    s.width = w;
    s.height = h;
    const int64_t maxBps = encoding.maxBitrateBps.value_or(int64_t(w) * h * 30 / 10); // ~0.1 bit per pixel
    const int64_t target = stats.targetBps > 0 ? std::min<int64_t>(stats.targetBps, maxBps) : maxBps;
    s.startBitrateKbps = uint32_t(std::max<int64_t>(target / 1000, 100));
    s.maxBitrateKbps = uint32_t(std::max<int64_t>(maxBps / 1000, 100));
    s.minBitrateKbps = 100;
    s.maxFramerate = uint32_t(encoding.maxFramerate.value_or(30));
    {
        std::lock_guard lock(mutex_);
        s.isScreencast = screencast_;
    }
    if (encoder_->startEncode(s, int(std::min(4u, std::max(1u, std::thread::hardware_concurrency() / 2))))
        != kVideoCodecOk) {
        log(LogSeverity::error, "the encoder did not start");
        encoder_.reset();
        return false;
    }
    width_ = w;
    height_ = h;
    stats.width = w;
    stats.height = h;
    return true;
}

void VideoSendStream::push(const EncodedImage& image)
{
    if (image.buffer.empty())
        return;
    GstBuffer* buffer = gst_buffer_new_memdup(image.buffer.data(), image.buffer.size());
    const GstClockTime now = runningTimeNow();
    GST_BUFFER_PTS(buffer) = now;
    GST_BUFFER_DTS(buffer) = now;
    if (image.frameType == VideoFrameType::videoFrameKey)
        ++stats.keyFramesEncoded;
    else
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    ++stats.framesEncoded;
    stages.encodeEnded(image.timeStampNs, monotonicNs());
    gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
}

// ---- sending audio -------------------------------------------------------------------------

AudioSendStream::AudioSendStream(GstElement* appsrc)
    : appsrc_(GST_ELEMENT(gst_object_ref(appsrc)))
{
}

AudioSendStream::~AudioSendStream()
{
    gst_object_unref(appsrc_);
}

void AudioSendStream::onData(const int16_t* samples, int frames, int rate, int channels)
{
    if (!connected || frames <= 0 || rate <= 0 || channels <= 0 || channels > 8)
        return;
    // A disabled (muted) track sends silence, never what its source records.
    std::vector<int16_t> silence;
    if (const MediaStreamTrack* sent = track.load(); sent && !sent->isEnabled()) {
        silence.assign(size_t(frames) * size_t(channels), 0);
        samples = silence.data();
    }
    if (rate != rate_ || channels != channels_) {
        GstCaps* caps
            = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                "interleaved", "rate", G_TYPE_INT, rate, "channels", G_TYPE_INT, channels, nullptr);
        gst_app_src_set_caps(GST_APP_SRC(appsrc_), caps);
        gst_caps_unref(caps);
        rate_ = rate;
        channels_ = channels;
    }
    GstBuffer* buffer = gst_buffer_new_memdup(samples, size_t(frames) * channels * sizeof(int16_t));
    GST_BUFFER_PTS(buffer) = runningTimeNow();
    GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(frames, GST_SECOND, rate);
    gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
}

} // namespace kovra::webrtc::detail
