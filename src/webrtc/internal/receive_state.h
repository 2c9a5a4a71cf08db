// Internal: one received stream behind its tee. Video access units are queued by the streaming
// thread and decoded on a thread of their own; audio is handed to the track's sinks as it comes.
// Also the key-frame requests sent back toward the stream's sender.
#pragma once

#include "webrtc/media_stream_track.h"
#include "webrtc/video_codec.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kovra::webrtc::detail {

struct ReceiveState : std::enable_shared_from_this<ReceiveState> {
    MediaKind kind = MediaKind::video;
    std::string codecName;
    std::shared_ptr<VideoTrack> videoTrack;
    std::shared_ptr<AudioTrack> audioTrack;
    std::shared_ptr<VideoDecoderFactory> decoderFactory;
    std::unique_ptr<VideoDecoder> decoder; // decoding thread only
    std::string decoderImplementation; // set once before the first frame is counted
    GstPad* teeSink = nullptr;
    std::atomic<uint64_t> framesReceived { 0 }, framesDecoded { 0 }, keyFramesDecoded { 0 };
    std::atomic<int> width { 0 }, height { 0 };
    std::atomic<int64_t> lastKeyRequestNs { 0 };
    std::mutex spacingMutex;
    bool keyRequestDeferred = false; // guarded by spacingMutex
    std::atomic<uint64_t> framesDroppedAwaitingKeyFrame { 0 };
    std::atomic<uint64_t> framesDroppedBehindDecoder { 0 }, stalePicturesNotShown { 0 };
    bool sawKeyFrame = false; // decoding thread only
    std::atomic<bool> keyFrameArrived { false }; // seen leaving the parser (streaming threads)
    bool waitingForKeyFrame = false; // decoding thread only
    int staleSkippedInARow = 0; // decoding thread only
    uint32_t ssrc = 0; // the stream's, for the logs (set before the first frame)
    // The picture watch: since when frames arrive with no picture decoded (0 before the first
    // frame), how often decoding started afresh, and a fresh start the decoding thread is to make.
    std::atomic<int64_t> pictureWaitSinceNs { 0 };
    std::atomic<int64_t> lastFrameArrivalNs { 0 }; // the frame before, for the watch's log line
    std::atomic<uint64_t> freshStarts { 0 };
    std::atomic<bool> freshStartWanted { false };

    // Received video is decoded on a thread of its own: the streaming thread (the depayloader,
    // and behind it the jitter buffer) only queues access units and never waits for the decoder.
    struct WaitingFrame {
        EncodedImage image;
        bool discont = false;
        int64_t arrivedNs = 0; // when the depayloader handed it over
    };
    // Timings of the receive queue and the decoder, for the inbound statistics.
    struct Timings {
        double queueDelaySeconds = 0; // summed wait in the receive queue of frames leaving it
        uint64_t queueEmitted = 0; // frames that left the queue for the decoder
        double decodeSeconds = 0; // summed time inside the decoder
        double interFrameSeconds = 0, squaredInterFrameSeconds = 0; // between decoded pictures
        int64_t lastDecodedNs = 0;
        std::deque<int64_t> recentDecodedNs; // decoded pictures of the last second
    };
    mutable std::mutex timingsMutex;
    Timings timings; // guarded by timingsMutex
    std::mutex decodeMutex;
    std::condition_variable decodeWake;
    std::deque<WaitingFrame> waiting; // guarded by decodeMutex
    bool backlogCut = false; // guarded by decodeMutex: frames were given up, wait for a key frame
    bool stopDecoding = false; // guarded by decodeMutex
    std::thread decodeThread;

    ~ReceiveState();

    /// Asks the sender for a key frame unless one was asked for in the last 300 ms. Any thread.
    void requestKeyFrame(bool fullIntraRequest);
    /// Asks the sender for a key frame at most once per `intervalNs`: a request inside the
    /// interval is deferred to its end, and that one request serves every request made meanwhile
    /// (a subscriber waiting for a key frame must get one). Any thread.
    void requestKeyFrameSpaced(int64_t intervalNs);
    void sendKeyFrameRequest(bool fullIntraRequest);

    void startDecodingThread();
    /// Ends the decoding thread; frames still waiting are dropped.
    void stopDecodingThread();
    /// A frame entered the parser (streaming thread): when frames have kept coming with no picture
    /// for `kPictureOverdueNs`, decoding starts afresh (a new decoder from the next key frame, the
    /// first-key-frame requests again) and a full key frame is asked for; logged.
    void watchForPictures(int64_t nowNs);

    /// The app sinks' callbacks (streaming thread).
    GstFlowReturn onVideoSample(GstAppSink* sink);
    GstFlowReturn onAudioSample(GstAppSink* sink);

private:
    void decodeLoop();
    void enqueue(EncodedImage image, bool discont);
    void decode(const EncodedImage& image, bool discont);
    void noteDecoded(int64_t now);
};

} // namespace kovra::webrtc::detail
