#pragma once
// Tone measurement for audio tests.

#include <algorithm>
#include <cmath>
#include <vector>

namespace kovra::test {

// Amplitude of the `hz` component of mono `samples` (Goertzel): a sine of amplitude a gives a.
inline double toneAmplitude(const std::vector<float>& samples, double hz, double rate = 48000)
{
    if (samples.empty())
        return 0;
    const double w = 2 * M_PI * hz / rate, k = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : samples) {
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double n = double(samples.size());
    return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2) * 4 / (n * n));
}

} // namespace kovra::test
