// Internal: what feeds a sending transceiver's chain. Video frames are encoded on a thread of the
// stream's own (newest frame wins) and pushed into the chain's appsrc; audio samples are pushed as
// they come.
#pragma once

#include "webrtc/internal/send_stage_counters.h"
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

/// A key-frame request from downstream, shared by the send chain's upstream probe and the
/// encoding thread: raising it wakes the thread, so a still source is encoded again at once.
struct KeyFrameSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool requested = false; // under mutex
    void raise()
    {
        {
            std::lock_guard lock(mutex);
            requested = true;
        }
        cv.notify_all();
    }
};

class VideoSendStream : public VideoRenderer {
public:
    struct Stats {
        std::atomic<uint64_t> framesEncoded { 0 }, keyFramesEncoded { 0 }, framesDropped { 0 };
        std::atomic<int> width { 0 }, height { 0 };
        std::atomic<int64_t> targetBps { 0 };
    };

    /// Starts the encoding thread. A key-frame request (`keyRequest`, or the connection coming up)
    /// is answered with the newest frame re-encoded as a key frame when no new frame comes.
    VideoSendStream(GstElement* appsrc, RtpCodecCapability codec,
        std::shared_ptr<VideoEncoderFactory> factory, std::shared_ptr<KeyFrameSignal> keyRequest);
    ~VideoSendStream() override;

    void renderFrame(const VideoFrame& frame) override;
    void setEncoding(std::optional<RtpEncodingParameters> encoding, bool screencast);
    /// Forgets the newest frame (the track changed): a key-frame request waits for the next one.
    void forgetLastFrame();
    /// The track went: the encoder and its pictures are let go (a new one starts with the next
    /// track's first frame), and the frames held for it are dropped.
    void releaseEncoderForNoTrack();
    void setTargetBitrate(int64_t bps);
    /// Frames made before the connection is up are dropped; coming up asks for a key frame.
    void setConnected(bool up);
    std::string implementationName();
    /// Ends the encoding thread and releases the encoder; later calls do nothing.
    void stop();

    Stats stats;
    /// The capture's and the encoder's rates, the encode time and the limitation.
    SendStageCounters stages;

private:
    void run();
    void encodeOne(const VideoFrame& input, const RtpEncodingParameters& encoding, bool key);
    std::shared_ptr<const VideoFrameBuffer> scaleTo(const VideoFrame& in, int w, int h);
    bool ensureEncoder(int w, int h, const RtpEncodingParameters& encoding);
    void push(const EncodedImage& image);

    GstElement* appsrc_;
    RtpCodecCapability codec_;
    std::shared_ptr<VideoEncoderFactory> factory_;
    std::shared_ptr<KeyFrameSignal> keyRequest_;
    std::mutex& mutex_; // the signal's: a request wakes the encoding thread
    std::condition_variable& cv_;
    std::optional<VideoFrame> pending_;
    std::optional<VideoFrame> last_; // the newest frame taken, kept to answer key-frame requests
    int64_t lastArrivalNs_ = 0; // when last_ came (monotonic clock)
    std::optional<RtpEncodingParameters> encoding_;
    bool screencast_ = false;
    bool stopping_ = false;
    bool releaseAsked_ = false; // under mutex_
    bool connected_ = false; // under mutex_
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
