// Internal: the figures of a video send stream's stages for its statistics: frames taken from the
// track (the capture's rate), frames encoded (the sender's rate), the time each frame spent in the
// encoder, and what limited the stream: "cpu" while the encoder keeps falling behind (a tenth or
// more of the frames taken over the last few seconds were dropped because it was still busy with
// an earlier one), "none" otherwise (the stream never lowers its size or rate for bandwidth). A
// short stall of a loaded machine drops a frame or two and is no processor limit. Times are a
// monotonic clock's nanoseconds, passed in. Thread-safe.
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
    /// A frame was dropped unencoded because the encoder had not taken the one before (the
    /// dropped frame was taken too).
    void frameDroppedBehind(int64_t nowNs);
    /// A frame went into the encoder; `stamp` is the frame's time stamp, found again at its output.
    void encodeBegan(int64_t stamp, int64_t nowNs);
    /// The encoder gave the frame of `stamp` out; a stamp never begun counts no time.
    void encodeEnded(int64_t stamp, int64_t nowNs);
    Snapshot snapshot(int64_t nowNs);

    /// The span the rates are counted over.
    static constexpr int64_t kWindowNs = 1'000'000'000;
    /// The span the processor limit is judged over, and the share of its frames taken that must
    /// have been dropped behind the encoder, one in kBehindOneIn (and at least kBehindDrops).
    static constexpr int64_t kBehindWindowNs = 5'000'000'000;
    static constexpr size_t kBehindOneIn = 10;
    static constexpr size_t kBehindDrops = 2;

private:
    void advance(int64_t nowNs); // lock held
    void judge(int64_t nowNs); // lock held: whether the encoder is behind as of `nowNs`
    static void trim(std::deque<int64_t>& times, int64_t nowNs, int64_t window);

    std::mutex mutex_;
    std::deque<int64_t> encoded_; // over kWindowNs
    std::deque<int64_t> recentTaken_, recentDrops_; // over kBehindWindowNs
    std::deque<std::pair<int64_t, int64_t>> inEncoder_; // stamp, when it went in
    uint64_t framesEncoded_ = 0;
    int64_t totalEncodeNs_ = 0;
    bool behind_ = false;
    int64_t accountedUntilNs_ = -1;
    std::array<int64_t, 4> durationsNs_ {};
};

} // namespace kovra::webrtc::detail
