#pragma once
// Private: the HEVC session's own rate control, a pure rule. libx265 3.5 takes a new rate through
// x265_encoder_reconfig but its rate control keeps the old one (measured: output stayed at the
// opening rate), so the session forces each frame's QP from what the frames before it cost.

#include <cstdint>

namespace kovra::platform::detail {

struct RateTargets {
    int64_t bitRate = 0; // average, bits per second
    int64_t maxRate = 0; // the buffer drains at this rate
    int64_t bufferBits = 0;
    int fps = 30;
};

struct RateState {
    double qp = 32; // for the next frame
    double fullnessBits = 0; // bits sent beyond what the buffer drained
};

/// After a frame of `bits` came out: P frames move the QP half way to where their size would
/// meet the per-frame budget (6 QP steps halve it; at most 3 steps a frame); a buffer filled past
/// half (or past full) adds 1 (2), a drained buffer takes half a step off; key frames only fill
/// the buffer. QP stays within [20, 51]; the buffer between minus half and twice its size.
/// The budget and the buffer's drain are those of the time the frame stands for,
/// `intervalSeconds` since the frame before it (0: one frame at the target frame rate), held
/// within a quarter and two frame times: when the encoder falls behind and frames are dropped the
/// rate holds instead of falling with the frame rate, and no frame takes more than two frames' bits.
RateState afterFrame(
    RateState state, const RateTargets& targets, int64_t bits, bool keyframe, double intervalSeconds = 0);

/// The QP the next frame is forced to.
int nextQp(const RateState& state);

/// libx264 with a rate buffer of a few frames spends well under its average rate on content that
/// needs more (measured at 1080p30 with a two-frame buffer: 6.2 to 6.7 of 8 Mbit/s, frames at QP 36
/// and more): the session scales the rate it gives libx264 so that what comes out follows the
/// target. The buffer's size in bits stays as asked, so no single frame grows.
struct RateFollow {
    double scale = 1.0; // of the average rate (and the buffer's drain rate) handed to the encoder
    int64_t windowStartUs = -1;
    int64_t windowBits = 0;
    int windowFrames = 0;
    double windowQpSum = 0;
};

/// After a frame of `bits` coded at `qp` came out at `nowUs`, for a target of `targetBps`: once a
/// window of a second is full, output short of 95 % of the target at a mean QP of at least 30
/// (the encoder is holding back, not out of content) raises the scale by what was missing (at most
/// a quarter a second, up to 1.5); output over 102 % lowers it as far as 1; output short at a low
/// QP (cheap content) lets it sink back toward 1.
RateFollow followRate(RateFollow state, int64_t targetBps, int64_t bits, int qp, int64_t nowUs);

/// libx264 under the zero-latency tuning budgets every frame as one frame of the rate it was set
/// up for, whatever its time stamps say: a screen that changes 30 times a second under a 60 fps
/// setting got half its rate (and the follow rule's 1.5 made that 75 %). The cadence is how many
/// of those frame times a frame stands for (the mean interval of the frames, 1 to 4); the session
/// scales libx264's rate, drain rate and buffer by it, so each frame gets its own time's share.
struct FrameCadence {
    int64_t lastPtsUs = -1;
    double meanIntervalUs = 0; // 0: not known yet
    double applied = 1.0; // the cadence libx264's rate was last scaled by
};

/// After a frame stamped `ptsUs` of a session set up for `fps`: follows the frames' mean interval
/// (a gap over a second counts as one second) and returns true when the cadence moved by more than
/// a fifth from `applied`, which then takes the new value.
bool followCadence(FrameCadence& cadence, int64_t ptsUs, int fps);

} // namespace kovra::platform::detail
