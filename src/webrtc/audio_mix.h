// Mixing received audio for playout: a sum of interleaved float inputs with channel matching,
// per-input gain and clipping, and a linear sample-rate converter for inputs at another rate.
// Pure functions of their arguments (no I/O, no clock).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kovra::webrtc {

/// One input of a mix: interleaved float samples in [-1, 1].
struct AudioMixInput {
    const float* samples = nullptr;
    /// May be fewer than the mix's frames: the input is silent for the rest.
    uint32_t frames = 0;
    uint32_t channels = 1;
    float gain = 1.0f;
};

/// Overwrites `out` (interleaved, `frames` x `channels`) with the sum of the inputs, each times its
/// gain, clipped to [-1, 1]. Channels: a mono input feeds every output channel; a mono output takes
/// the mean of the input's channels; otherwise output channel c takes input channel c (silence
/// past the input's last channel). Inputs with no samples or no channels add nothing.
void mixAudio(std::span<const AudioMixInput> inputs, float* out, uint32_t frames, uint32_t channels);

/// Converts interleaved float audio from one rate to another by linear interpolation, keeping its
/// position across calls so consecutive blocks join without a seam.
class LinearResampler {
public:
    LinearResampler(int fromRate, int toRate, int channels);
    int fromRate() const { return fromRate_; }
    int toRate() const { return toRate_; }
    int channels() const { return channels_; }
    /// Appends the converted frames of `in` (`frames` x channels()) to `out`.
    void process(const float* in, uint32_t frames, std::vector<float>& out);

private:
    int fromRate_, toRate_, channels_;
    double step_;
    double position_ = 0; // of the next output frame, counted from `last_` (index 0)
    bool primed_ = false;
    std::vector<float> last_; // the last input frame of the previous call
};

} // namespace kovra::webrtc
