#pragma once
// The host's own H.265 encoder: 4:2:0 or 4:4:4, 8- or 10-bit as the video policy asks, on one
// compression session (plus a quality-driven second one that resends a still screen as a sharp
// keyframe); optional pacing of the frames going in; Annex B output with parameter sets before
// keyframes, the keyframe SPS certified into the video policy. Entered on the layer's encoder
// thread; outputs arrive on the sessions' worker threads; delayed flushes on its own thread.

#include "parlane/codec/annex_b.h"
#include "parlane/codec/kovra_encoder_pacing.h"
#include "parlane/codec/kovra_probe_session.h"
#include "parlane/codec/kovra_still_signal.h"
#include "platform/video_compression.h"
#include "webrtc/video_codec.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace parlane {

class KovraHEVCEncoder : public kovra::webrtc::VideoEncoder, public KovraProbeSessionProviding {
public:
    // Seconds of the host's monotonic media clock.
    using Clock = std::function<double()>;
    struct Options {
        Clock clock; // default: the steady clock
        std::optional<PacingSettings> pacing; // default: the process's settings
        std::optional<SharpSettings> sharp; // default: the process's settings
    };

    enum class SharpMode { normal, pending, live };

    // Crop and output size of an input frame.
    struct InputShape {
        int cropX = 0, cropY = 0, cropW = 0, cropH = 0, outW = 0, outH = 0;
        bool operator==(const InputShape&) const = default;
    };

    // One frame on its way into a session.
    struct Job {
        kovra::platform::PixelBuffer::Ptr pixelBuffer;
        int64_t ptsNs = 0;
        uint32_t rtp = 0;
        int64_t captureMs = 0;
        kovra::webrtc::VideoRotation rotation = kovra::webrtc::VideoRotation::rotation0;
        int w = 0;
        int h = 0;
        bool forceKey = false;
        bool sharp = false; // goes to the sharp session
        uint64_t seq = 0; // still of a sharp job
        bool switchKey = false; // keyframe forced by a switch between the sessions
        bool keyDemand = false; // carries a keyframe request
    };

    struct SharpCounters {
        SharpMode mode = SharpMode::normal;
        int64_t enters = 0, exits = 0, rejects = 0, late = 0, frames = 0, stepDowns = 0;
        int64_t lastKeyBytes = 0;
        double lastKeyQ = 0;
        int rung = 0;
        double hold = 0; // the wait before the next entry, seconds
        bool sessionExists = false;
        bool failed = false;
        int64_t deliveredBackward = 0;
    };
    struct PacingCounters {
        int outstanding = 0;
        bool parked = false;
        int64_t coalesced = 0, shedStale = 0, deferredSubmits = 0, drained = 0;
        int64_t paceWaits = 0, paceTimeouts = 0;
    };

    KovraHEVCEncoder();
    explicit KovraHEVCEncoder(Options options);
    ~KovraHEVCEncoder() override;

    void setCallback(EncodedImageCallback callback) override;
    int startEncode(const kovra::webrtc::VideoEncoderSettings& settings, int numberOfCores) override;
    int releaseEncoder() override;
    int encode(const kovra::webrtc::VideoFrame& frame,
        const std::vector<kovra::webrtc::VideoFrameType>& frameTypes) override;
    int setBitrate(uint32_t bitrateKbps, uint32_t framerate) override;
    std::string implementationName() const override;
    int resolutionAlignment() const { return 2; }
    std::shared_ptr<kovra::platform::VideoCompressionSession> probeSession() const override;

    // Submissions the session refused in a row (any accepted one resets it).
    int64_t consecutiveErrors() const;
    std::string profileName() const;
    bool sessionFailed() const;
    bool stillSharpenOn() const;
    // Life-time counters: frames taken on, keyframes delivered, frames refused or lost.
    int64_t frames() const;
    int64_t keyframes() const;
    int64_t errors() const;
    size_t inflightCount() const;
    SharpCounters sharpCounters() const;
    PacingCounters pacingCounters() const;
    // The current session's value of a property (for checks and probes).
    std::optional<kovra::platform::VideoPropertyValue> sessionProperty(const std::string& key) const;

    // True when KOVRA_HEVC_FORCE_FAIL is "1": every session creation fails.
    static bool forceFail();
    // Four printable bytes as text, else "0x" and eight hexadecimal digits.
    static std::string fourCC(uint32_t code);
    // RTP timestamp (90 kHz) of a frame timestamp in nanoseconds.
    static uint32_t rtpTimeStamp(int64_t timeStampNs);
    static const char* sharpModeName(SharpMode mode);

private:
    struct InFlight {
        uint32_t rtp = 0;
        int64_t captureMs = 0;
        int64_t timeStampNs = 0;
        kovra::webrtc::VideoRotation rotation = kovra::webrtc::VideoRotation::rotation0;
        double submitted = 0;
        int w = 0;
        int h = 0;
        uint64_t gen = 0;
        bool sharp = false;
        uint64_t seq = 0;
        bool switchKey = false;
        bool keyDemand = false;
    };
    struct Episode {
        bool entered = false;
        std::optional<std::string> line;
    };
    using SessionPtr = std::shared_ptr<kovra::platform::VideoCompressionSession>;

    int32_t createSessionLocked();
    std::tuple<SessionPtr, int32_t, std::string> createOnce(bool lowLatency);
    void applyRate(kovra::platform::VideoCompressionSession& session, int64_t bps, int64_t fps);
    void drainRetiring();
    int submit(Job job);
    void handleOutput(
        int32_t status, uint32_t flags, const kovra::platform::EncodedSample* sample, int64_t ptsUs);
    void outputPacingStep();
    void undeliveredLocked(const std::optional<InFlight>& record);
    void admitAndDeliver(NalBytes annexB, bool isKey, int64_t bytes, const InFlight& record,
        const EncodedImageCallback& callback);
    void deliver(NalBytes annexB, bool isKey, const InFlight& record, const EncodedImageCallback& callback);
    std::optional<std::string> countOutputLocked(bool isKey, const InFlight& record);
    std::string statsLineLocked() const;
    Episode episodeStepLocked(
        const kovra::platform::PixelBuffer::Ptr& buffer, double now, int w, int h, bool wantKey, Job& job);
    void exitEpisodeLocked(const std::string& reason, double now, bool wantKey, bool rekeyAgain, Job& job,
        std::optional<std::string>& line);
    void createSharpLocked(double now);
    void dropSharpLocked();
    void rejectEpisodeLocked(bool wasLive);
    void doubleHoldLocked();
    int64_t budgetBytesLocked() const;
    void scheduleFlush(int64_t ptsNs);
    void flush(int64_t ptsNs);
    void stopFlushThread();

    const Clock clock_;
    const PacingSettings pacing_;
    const SharpSettings sharp_;

    mutable std::mutex lock_;
    SessionPtr session_;
    std::vector<SessionPtr> retiring_; // replaced normal sessions, completed outside the lock
    EncodedImageCallback callback_;
    int width_ = 0;
    int height_ = 0;
    int64_t bitrateBps_ = 0;
    int64_t framerate_ = 60;
    std::string profile_;
    std::string profileName_ = "Main";
    bool pendingKeyframe_ = false;
    bool sessionFailed_ = false;
    int64_t frames_ = 0;
    int64_t keyframes_ = 0;
    int64_t errors_ = 0;
    uint32_t lastInputFormat_ = 0;
    double lastStatsAt_ = 0;
    double encodeMsSum_ = 0;
    int64_t encodeMsCount_ = 0;
    std::map<int64_t, InFlight> inflight_;
    int64_t consecutiveErrors_ = 0;
    int64_t shedStale_ = 0;
    int64_t coalesced_ = 0;
    int64_t deferredSubmits_ = 0;
    int64_t drained_ = 0;
    int64_t paceWaits_ = 0;
    double paceWaitMs_ = 0;
    int64_t paceTimeouts_ = 0;
    std::vector<SessionPtr> retiringSharp_;
    bool stillSharpenOn_ = false;
    SessionPtr sharpSession_;
    bool sharpFailed_ = false;
    SharpMode sharpMode_ = SharpMode::normal;
    uint64_t sharpSeq_ = 0;
    uint64_t rejectedSeq_ = 0;
    double lastExitAt_ = 0;
    double sharpCreatedAt_ = 0;
    double enteredAt_ = 0;
    bool entryKeyDemand_ = false;
    double lastSharpKeyAt_ = -1000;
    int episodeRekeys_ = 0;
    uint32_t lastDeliveredRtp_ = 0;
    bool deliveredAny_ = false;
    int64_t deliveredBackward_ = 0;
    std::optional<InputShape> sharpShape_;
    double reentryHold_ = 0;
    uint64_t genCounter_ = 0;
    uint64_t normalGen_ = 0;
    uint64_t sharpGen_ = 0;
    int64_t sharpEnters_ = 0;
    int64_t sharpExits_ = 0;
    int64_t sharpRejects_ = 0;
    int64_t sharpLate_ = 0;
    int64_t sharpLastKeyBytes_ = 0;
    int64_t sharpFrames_ = 0;
    int sharpRung_ = 0;
    double sharpSessionQ_ = 0;
    int64_t sharpStepDowns_ = 0;
    double sharpLastKeyQ_ = 0;
    int64_t pinnedBps_ = 0;
    int pinSkipped_ = 0;
    std::atomic<bool> avgFloorLogged_ { false };

    // Serialises delivery while sharpening is on; taken before lock_.
    std::mutex outLock_;

    // Pacing: frames inside the sessions, the parked frame, the drain times. Taken before lock_.
    mutable std::mutex pace_;
    std::condition_variable paceWake_;
    int outstanding_ = 0;
    std::optional<Job> deferred_;
    double deepSince_ = 0;
    double lastDrainAt_ = 0;

    // Delayed flushes of the parked frame, one at a time, on the encoder's own thread.
    std::mutex flushMutex_;
    std::condition_variable flushWake_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, int64_t>> flushQueue_;
    bool flushStop_ = false;
    std::thread flushThread_;
};

} // namespace parlane
