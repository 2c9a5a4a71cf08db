#include "parlane/audio/audio_visualize_processor.h"

#include "parlane/support/audio_buffer_conversion.h"
#include "platform/real_fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace parlane {

FFTComputeBandsResult FFTResult::computeBands(
    float minFrequency, float maxFrequency, std::size_t bandsCount, float sampleRate) const
{
    FFTComputeBandsResult result;
    result.count = bandsCount;
    const float bins = float(magnitudes.size());
    const float nyquist = sampleRate * 0.5f;
    if (magnitudes.empty() || !(nyquist > 0))
        return result;
    const auto first = std::uint32_t(minFrequency * bins / nyquist);
    const auto last = std::uint32_t(std::min(maxFrequency, nyquist) * bins / nyquist);
    const float bandWidth = float(last - first) / float(bandsCount);
    const float binWidth = nyquist / bins;
    const std::size_t top = magnitudes.size() - 1;
    for (std::size_t i = 0; i < bandsCount; ++i) {
        const auto lo = first + std::uint32_t(std::floor(float(i) * bandWidth));
        const auto hi = first + std::uint32_t(std::floor(float(i + 1) * bandWidth));
        float magnitude;
        if (lo == hi) {
            magnitude = magnitudes[std::min<std::size_t>(lo, top)];
        } else {
            float sum = 0;
            for (std::uint32_t k = lo; k < hi; ++k)
                sum += magnitudes[std::min<std::size_t>(k, top)];
            magnitude = sum / float(hi - lo);
        }
        result.magnitudes.push_back(magnitude);
        result.frequencies.push_back((float(lo) * binWidth + float(hi) * binWidth) * 0.5f);
    }
    return result;
}

FFTProcessor::FFTProcessor(std::size_t bufferSize, WindowType windowType)
    : m_size(bufferSize)
    , m_windowType(windowType)
    , m_window(bufferSize, 1.0f)
    , m_windowed(bufferSize, 0.0f)
    , m_fft(kovra::platform::RealFft::create(bufferSize))
{
    const double n = double(bufferSize);
    for (std::size_t i = 0; i < bufferSize; ++i) {
        const double c = std::cos(2 * std::numbers::pi * double(i) / n);
        if (windowType == WindowType::hanning)
            m_window[i] = float(0.8165 * 0.5 * (1.0 - c)); // the normalised Hann window
        else if (windowType == WindowType::hamming)
            m_window[i] = float(0.54 - 0.46 * c);
    }
}

FFTProcessor::~FFTProcessor() = default;

FFTResult FFTProcessor::process(const std::vector<float>& buffer)
{
    FFTResult result;
    if (!m_fft || buffer.size() != m_size)
        return result;
    for (std::size_t i = 0; i < m_size; ++i)
        m_windowed[i] = buffer[i] * m_window[i];
    const auto& spectrum = m_fft->forward(m_windowed.data());
    // The packed layout of an in-place real FFT that returns twice the DFT: bin 0 carries the DC
    // term as its real part and the Nyquist term as its imaginary part.
    const std::size_t half = m_size / 2;
    result.magnitudes.resize(half);
    for (std::size_t k = 0; k < half; ++k) {
        const std::complex<float> packed = k == 0
            ? std::complex<float>(2 * spectrum[0].real(), 2 * spectrum[half].real())
            : 2.0f * spectrum[k];
        result.magnitudes[k] = 20.0f * std::log10(std::abs(packed) / m_zeroDBReference);
    }
    return result;
}

AudioVisualizeProcessor::AudioVisualizeProcessor(
    float minFrequency, float maxFrequency, float minDB, float maxDB, std::size_t bandsCount)
    : m_minFrequency(minFrequency)
    , m_maxFrequency(maxFrequency)
    , m_minDB(minDB)
    , m_maxDB(maxDB)
    , m_bandsCount(bandsCount)
    , m_ringBuffer(1024)
    , m_processor(1024, FFTProcessor::WindowType::hanning)
{
}

std::optional<std::vector<float>> AudioVisualizeProcessor::process(
    const std::shared_ptr<kovra::platform::AudioPcmBuffer>& pcmBuffer)
{
    std::lock_guard lock(m_mutex);
    auto floats = pcmBuffer ? convert(pcmBuffer, kovra::platform::AudioCommonFormat::pcmFloat32) : nullptr;
    if (!floats || floats->arrayCount() == 0 || !floats->floatChannelData(0))
        return std::nullopt;
    const float* samples = floats->floatChannelData(0);
    const std::uint32_t stride = floats->format().interleaved ? floats->format().channelCount : 1;
    for (std::uint32_t i = 0; i < floats->frameLength(); ++i)
        m_ringBuffer.write(samples[size_t(i) * stride]);
    auto window = m_ringBuffer.read();
    if (!window)
        return std::nullopt;
    const auto bands = m_processor.process(*window).computeBands(
        m_minFrequency, m_maxFrequency, m_bandsCount, float(floats->format().sampleRate));
    std::vector<float> out;
    out.reserve(bands.magnitudes.size());
    for (float v : bands.magnitudes)
        out.push_back(normalized(v, m_minDB, m_maxDB));
    return out;
}

float AudioVisualizeProcessor::normalized(float v, float minDB, float maxDB)
{
    const float t = v + std::abs(minDB);
    const float span = maxDB - minDB;
    return t >= 0 ? std::min(t / span, 1.0f) : std::min(0.0f / span, 1.0f);
}

} // namespace parlane
