// A spectrum analyser for level meters: an FFT of the latest 1024 samples reduced to bands.
#pragma once

#include "parlane/support/ring_buffer.h"
#include "platform/audio_buffer.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kovra::platform {
class RealFft;
}

namespace parlane {

struct FFTComputeBandsResult {
    std::size_t count = 0;
    std::vector<float> magnitudes; // mean decibels per band
    std::vector<float> frequencies; // centre of each band, Hz
};

/// Decibels per frequency bin (N/2 of them).
struct FFTResult {
    std::vector<float> magnitudes;
    /// Needs 0 <= minFrequency below the Nyquist frequency; maxFrequency above it counts as it.
    FFTComputeBandsResult computeBands(
        float minFrequency, float maxFrequency, std::size_t bandsCount, float sampleRate) const;
};

/// Windowed real FFT of N samples; magnitudes in the packed layout of an unscaled-by-half real FFT:
/// bin 0 holds the DC and Nyquist terms together, bin k the k-th term, each twice the DFT value.
/// One caller at a time.
class FFTProcessor {
public:
    enum class WindowType { none, hanning, hamming };
    /// `bufferSize`: a power of two of at least 2.
    FFTProcessor(std::size_t bufferSize, WindowType windowType);
    ~FFTProcessor();
    std::size_t bufferSize() const { return m_size; }
    const std::vector<float>& window() const { return m_window; }
    /// Exactly bufferSize() samples.
    FFTResult process(const std::vector<float>& buffer);

private:
    std::size_t m_size;
    WindowType m_windowType;
    std::vector<float> m_window, m_windowed;
    std::unique_ptr<kovra::platform::RealFft> m_fft;
    float m_zeroDBReference = 1.0f;
};

/// Every call runs alone (its own lock over the ring and the FFT's work arrays).
class AudioVisualizeProcessor {
public:
    AudioVisualizeProcessor(
        float minFrequency, float maxFrequency, float minDB, float maxDB, std::size_t bandsCount);
    float minFrequency() const { return m_minFrequency; }
    float maxFrequency() const { return m_maxFrequency; }
    float minDB() const { return m_minDB; }
    float maxDB() const { return m_maxDB; }
    std::size_t bandsCount() const { return m_bandsCount; }
    /// A band's decibels on the display's 0..1 scale: (v + |minDB|) / (maxDB - minDB), at most 1;
    /// 0 for a negative or undefined result.
    static float normalized(float v, float minDB, float maxDB);
    /// One value in [0, 1] per band from channel 0 (float or 16-bit buffers); nullopt until 1024
    /// samples have passed, or for a buffer that cannot be brought to float.
    std::optional<std::vector<float>> process(
        const std::shared_ptr<kovra::platform::AudioPcmBuffer>& pcmBuffer);

private:
    const float m_minFrequency, m_maxFrequency, m_minDB, m_maxDB;
    const std::size_t m_bandsCount;
    std::mutex m_mutex;
    RingBuffer<float> m_ringBuffer;
    FFTProcessor m_processor;
};

} // namespace parlane
