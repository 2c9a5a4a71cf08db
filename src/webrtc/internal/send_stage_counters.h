// Internal: the figures of a video send stream's stages for its statistics: frames taken from the
// track (the capture's rate), frames encoded (the sender's rate), the time each frame spent in the
// encoder, and what limited the stream: "cpu" while frames had to be dropped because the encoder
// was still busy with an earlier one, "none" otherwise (the stream never lowers its size or rate
// for bandwidth). Times are a monotonic clock's nanoseconds, passed in. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace kovra::webrtc::detail {

class SendStageCounters {
public:
    struct Snapshot {
        double captureFps = 0; ///< frames taken in the last second
        double encodeFps = 0; ///< frames encoded in the last second
        uint64_t framesEncoded = 0;
        double totalEncodeSeconds = 0;
        std::string limitation = "none"; ///< "none" or "cpu"
        std::array<double, 4> durations {}; ///< seconds in none, cpu, bandwidth, other
    };

    /// A frame came from the track.
    void frameTaken(int64_t nowNs);
    /// A frame was dropped unencoded because the encoder had not taken the one before.
    void frameDroppedBehind(int64_t nowNs);
    /// A frame went into the encoder; `stamp` is the frame's time stamp, found again at its output.
    void encodeBegan(int64_t stamp, int64_t nowNs);
    /// The encoder gave the frame of `stamp` out; a stamp never begun counts no time.
    void encodeEnded(int64_t stamp, int64_t nowNs);
    Snapshot snapshot(int64_t nowNs);

    /// How long a drop keeps the stream marked as limited by the processor.
    static constexpr int64_t kWindowNs = 1'000'000'000;

private:
    void advance(int64_t nowNs); // lock held
    static void trim(std::deque<int64_t>& times, int64_t nowNs);

    std::mutex mutex_;
    std::deque<int64_t> taken_, encoded_;
    std::deque<std::pair<int64_t, int64_t>> inEncoder_; // stamp, when it went in
    uint64_t framesEncoded_ = 0;
    int64_t totalEncodeNs_ = 0;
    int64_t lastDropNs_ = -1;
    int64_t accountedUntilNs_ = -1;
    std::array<int64_t, 4> durationsNs_ {};
};

} // namespace kovra::webrtc::detail
