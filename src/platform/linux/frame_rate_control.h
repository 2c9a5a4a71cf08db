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
RateState afterFrame(RateState state, const RateTargets& targets, int64_t bits, bool keyframe);

/// The QP the next frame is forced to.
int nextQp(const RateState& state);

} // namespace kovra::platform::detail
