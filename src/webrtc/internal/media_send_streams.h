// Internal: what feeds a sending transceiver's chain. Video frames are encoded on a thread of the
// stream's own (newest frame wins) and pushed into the chain's appsrc; audio samples are pushed as
// they come.
#pragma once

#include "webrtc/media_stream_track.h"
#include "webrtc/rtp_parameters.h"
#include "webrtc/video_codec.h"

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kovra::webrtc::detail {

class VideoSendStream : public VideoRenderer {
public:
    struct Stats {
        std::atomic<uint64_t> framesEncoded { 0 }, keyFramesEncoded { 0 }, framesDropped { 0 };
        std::atomic<int> width { 0 }, height { 0 };
        std::atomic<int64_t> targetBps { 0 };
    };

    /// Starts the encoding thread; `keyRequest` is raised by a key-frame request from downstream.
    VideoSendStream(GstElement* appsrc, RtpCodecCapability codec,
        std::shared_ptr<VideoEncoderFactory> factory, std::shared_ptr<std::atomic<bool>> keyRequest);
    ~VideoSendStream() override;

    void renderFrame(const VideoFrame& frame) override;
    void setEncoding(std::optional<RtpEncodingParameters> encoding, bool screencast);
    void setTargetBitrate(int64_t bps);
    /// Frames made before the connection is up are dropped; coming up asks for a key frame.
    void setConnected(bool up);
    std::string implementationName();
    /// Ends the encoding thread and releases the encoder; later calls do nothing.
    void stop();

    Stats stats;

private:
    void run();
    void encodeOne(const VideoFrame& input, const RtpEncodingParameters& encoding);
    std::shared_ptr<const VideoFrameBuffer> scaleTo(const VideoFrame& in, int w, int h);
    bool ensureEncoder(int w, int h, const RtpEncodingParameters& encoding);
    void push(const EncodedImage& image);

    GstElement* appsrc_;
    RtpCodecCapability codec_;
    std::shared_ptr<VideoEncoderFactory> factory_;
    std::shared_ptr<std::atomic<bool>> keyRequest_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<VideoFrame> pending_;
    std::optional<RtpEncodingParameters> encoding_;
    bool screencast_ = false;
    bool stopping_ = false;
    std::atomic<bool> connected_ { false };
    std::atomic<bool> rateDirty_ { false };
    std::unique_ptr<VideoEncoder> encoder_;
    std::string implementation_;
    bool reportedMissing_ = false;
    int width_ = 0, height_ = 0;
    std::optional<int64_t> lastSentNs_;
    platform::PixelTransfer scaler_; // encoder thread only
    std::thread thread_;
};

class AudioSendStream : public AudioSink {
public:
    explicit AudioSendStream(GstElement* appsrc);
    ~AudioSendStream() override;

    /// Pushes interleaved 16-bit samples; a disabled track sends silence instead.
    void onData(const int16_t* samples, int frames, int rate, int channels) override;

    std::atomic<bool> connected { false };
    /// The track whose source feeds this stream (held by the transceiver entry).
    std::atomic<const MediaStreamTrack*> track { nullptr };

private:
    GstElement* appsrc_;
    int rate_ = 0, channels_ = 0;
};

} // namespace kovra::webrtc::detail
