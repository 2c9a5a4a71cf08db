#include "webrtc/audio_mix.h"

#include <algorithm>
#include <cmath>

namespace kovra::webrtc {

void mixAudio(std::span<const AudioMixInput> inputs, float* out, uint32_t frames, uint32_t channels)
{
    if (!out || channels == 0)
        return;
    std::fill_n(out, size_t(frames) * channels, 0.0f);
    for (const AudioMixInput& input : inputs) {
        if (!input.samples || input.channels == 0 || input.gain == 0.0f)
            continue;
        const uint32_t n = std::min(frames, input.frames);
        const uint32_t inChannels = input.channels;
        for (uint32_t i = 0; i < n; ++i) {
            const float* frame = input.samples + size_t(i) * inChannels;
            float* target = out + size_t(i) * channels;
            if (inChannels == 1) {
                for (uint32_t c = 0; c < channels; ++c)
                    target[c] += input.gain * frame[0];
            } else if (channels == 1) {
                float sum = 0;
                for (uint32_t c = 0; c < inChannels; ++c)
                    sum += frame[c];
                target[0] += input.gain * sum / float(inChannels);
            } else {
                for (uint32_t c = 0; c < std::min(channels, inChannels); ++c)
                    target[c] += input.gain * frame[c];
            }
        }
    }
    for (size_t i = 0; i < size_t(frames) * channels; ++i)
        out[i] = std::isfinite(out[i]) ? std::clamp(out[i], -1.0f, 1.0f) : 0.0f;
}

LinearResampler::LinearResampler(int fromRate, int toRate, int channels)
    : fromRate_(std::max(fromRate, 1))
    , toRate_(std::max(toRate, 1))
    , channels_(std::max(channels, 1))
    , step_(double(fromRate_) / double(toRate_))
    , last_(size_t(channels_), 0.0f)
{
}

void LinearResampler::process(const float* in, uint32_t frames, std::vector<float>& out)
{
    if (!in || frames == 0)
        return;
    const size_t ch = size_t(channels_);
    if (!primed_) {
        // The first input frame stands in for the one before it: no ramp from silence.
        std::copy_n(in, ch, last_.begin());
        primed_ = true;
    }
    // Frame k of the sequence: k == 0 is `last_`, k >= 1 is in[k - 1].
    auto at = [&](size_t k, size_t c) { return k == 0 ? last_[c] : in[(k - 1) * ch + c]; };
    double t = position_;
    while (t < double(frames)) {
        const auto k = size_t(t);
        const auto f = float(t - double(k));
        for (size_t c = 0; c < ch; ++c)
            out.push_back(at(k, c) * (1.0f - f) + at(k + 1, c) * f);
        t += step_;
    }
    position_ = t - double(frames);
    std::copy_n(in + (size_t(frames) - 1) * ch, ch, last_.begin());
}

} // namespace kovra::webrtc
