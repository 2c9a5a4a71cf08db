// Levels, segments, the 16-bit wrapper conversion, the FFT against a direct DFT, bands and the
// visualiser.
#include "parlane/audio/audio_levels.h"
#include "parlane/audio/audio_visualize_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

using namespace parlane;
using kovra::platform::AudioCommonFormat;
using kovra::platform::AudioFormat;
using kovra::platform::AudioPcmBuffer;

namespace {

std::shared_ptr<AudioPcmBuffer> floats(std::uint32_t channels, std::uint32_t frames, double rate = 48000)
{
    AudioFormat format;
    format.sampleRate = rate;
    format.channelCount = channels;
    auto buffer = AudioPcmBuffer::create(format, frames);
    buffer->setFrameLength(frames);
    return buffer;
}

} // namespace

TEST(AudioLevels, WrapperSamplesBecomeClamped16BitFrames)
{
    std::vector<float> left { 40000.0f, -40000.0f, 1.9f, -1.9f, NAN }, right(5, 100.5f);
    left.resize(480, 0.0f);
    right.resize(480, 0.0f);
    const float* planes[] = { left.data(), right.data() };
    auto buffer = pcmBufferFromScaledFloats(planes, 2, 480);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->format().commonFormat, AudioCommonFormat::pcmInt16);
    EXPECT_EQ(buffer->format().sampleRate, 48000);
    EXPECT_EQ(buffer->format().channelCount, 2u);
    EXPECT_FALSE(buffer->format().interleaved);
    EXPECT_EQ(buffer->frameLength(), 480u);
    const std::int16_t expected[] = { 32767, -32768, 1, -1, 32767 };
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(buffer->int16ChannelData(0)[i], expected[i]) << i;
    EXPECT_EQ(buffer->int16ChannelData(1)[0], 100);
}

TEST(AudioLevels, SegmentsLevelsAndTheirCombination)
{
    auto source = floats(2, 256);
    for (std::uint32_t i = 0; i < 256; ++i) {
        source->floatChannelData(0)[i] = float(i);
        source->floatChannelData(1)[i] = -float(i);
    }
    auto whole = copySegment(*source);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->frameLength(), 256u);
    EXPECT_NE(whole->floatChannelData(0), source->floatChannelData(0));
    EXPECT_EQ(whole->floatChannelData(1)[255], -255.0f);
    auto middle = copySegment(*source, 64, 192);
    ASSERT_TRUE(middle);
    EXPECT_EQ(middle->frameLength(), 128u);
    EXPECT_EQ(middle->floatChannelData(0)[0], 64.0f);
    EXPECT_EQ(middle->floatChannelData(1)[127], -191.0f);
    EXPECT_FALSE(copySegment(*source, 200, 300));
    EXPECT_FALSE(copySegment(*source, 10, 5));

    auto half = floats(2, 100);
    std::fill_n(half->floatChannelData(0), 100, -0.5f);
    for (int i = 0; i < 100; ++i)
        half->floatChannelData(1)[i] = i % 2 ? 0.3f : -0.4f;
    const auto levels = audioLevels(*half);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_FLOAT_EQ(levels[0].peak, -0.5f); // the signed maximum
    EXPECT_FLOAT_EQ(levels[0].average, 0.5f);
    EXPECT_FLOAT_EQ(levels[1].peak, 0.3f);
    EXPECT_NEAR(levels[1].average, std::sqrt((0.09 + 0.16) / 2), 1e-6);
    AudioFormat int16;
    int16.commonFormat = AudioCommonFormat::pcmInt16;
    EXPECT_TRUE(audioLevels(*AudioPcmBuffer::create(int16, 10)).empty());

    EXPECT_FALSE(combine({}));
    const auto combined = combine({ { 0.2f, 0.4f }, { 0.4f, 0.8f } });
    ASSERT_TRUE(combined);
    EXPECT_FLOAT_EQ(combined->average, 0.3f);
    EXPECT_FLOAT_EQ(combined->peak, 0.6f); // peaks are averaged too
}

TEST(AudioLevels, FftMatchesADirectTransformInThePackedLayout)
{
    for (auto window : { FFTProcessor::WindowType::none, FFTProcessor::WindowType::hanning,
             FFTProcessor::WindowType::hamming }) {
        const std::size_t n = 256;
        FFTProcessor fft(n, window);
        std::mt19937 random(7);
        std::uniform_real_distribution<float> sample(-1, 1);
        std::vector<float> input(n);
        for (auto& x : input)
            x = sample(random);
        const auto result = fft.process(input);
        ASSERT_EQ(result.magnitudes.size(), n / 2);
        // Reference: the direct DFT of the windowed input, doubled, DC and Nyquist packed in bin 0.
        std::vector<double> windowed(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double c = std::cos(2 * std::numbers::pi * double(i) / double(n));
            const double w = window == FFTProcessor::WindowType::hanning ? 0.8165 * 0.5 * (1 - c)
                : window == FFTProcessor::WindowType::hamming            ? 0.54 - 0.46 * c
                                                                         : 1.0;
            EXPECT_NEAR(fft.window()[i], w, 1e-6);
            windowed[i] = input[i] * w;
        }
        auto dft = [&](std::size_t k) {
            std::complex<double> sum;
            for (std::size_t i = 0; i < n; ++i)
                sum += windowed[i] * std::polar(1.0, -2 * std::numbers::pi * double(k * i) / double(n));
            return sum;
        };
        const double bin0 = 20 * std::log10(std::hypot(2 * dft(0).real(), 2 * dft(n / 2).real()));
        EXPECT_NEAR(result.magnitudes[0], bin0, 1e-3);
        for (std::size_t k : { std::size_t(1), std::size_t(17), n / 4, n / 2 - 1 })
            EXPECT_NEAR(result.magnitudes[k], 20 * std::log10(2 * std::abs(dft(k))), 1e-3) << k;
    }
}

TEST(AudioLevels, BandsSplitTheBinRange)
{
    FFTResult result;
    result.magnitudes.resize(512);
    for (std::size_t i = 0; i < 512; ++i)
        result.magnitudes[i] = float(i);
    struct Case {
        float maxFrequency;
        std::size_t bands;
    };
    for (const Case& c : { Case { 24000, 8 }, Case { 30000, 8 } }) { // above Nyquist: as Nyquist
        const auto bands = result.computeBands(0, c.maxFrequency, c.bands, 48000);
        ASSERT_EQ(bands.count, 8u);
        ASSERT_EQ(bands.magnitudes.size(), 8u);
        for (std::size_t i = 0; i < 8; ++i) {
            EXPECT_FLOAT_EQ(bands.frequencies[i], 1500.0f + 3000.0f * float(i)); // 64 bins of 46.875 Hz
            EXPECT_FLOAT_EQ(bands.magnitudes[i], 64.0f * float(i) + 31.5f); // the mean of its bins
        }
    }
    // More bands than bins in the range: narrow bands repeat their bin.
    const auto narrow = result.computeBands(0, 93.75f, 4, 48000); // bins 0 and 1
    ASSERT_EQ(narrow.magnitudes.size(), 4u);
    EXPECT_EQ(narrow.magnitudes, (std::vector<float> { 0, 0, 1, 1 }));
    EXPECT_TRUE(result.computeBands(0, 24000, 0, 48000).magnitudes.empty());

    struct Level {
        float db, expected;
    };
    for (const Level& l : { Level { -80, 0 }, Level { -100, 0 }, Level { -40, 0.5f }, Level { 0, 1 },
             Level { 12, 1 }, Level { NAN, 0 } })
        EXPECT_FLOAT_EQ(AudioVisualizeProcessor::normalized(l.db, -80, 0), l.expected) << l.db;
}

TEST(AudioLevels, VisualiserWaitsForAFullWindowAndFindsTheTone)
{
    AudioVisualizeProcessor visualiser(0, 24000, -80, 0, 8);
    // A tone between bins over a faint noise floor (bands average decibels, so an empty band of
    // exact zeros would read as nothing).
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
    auto block = [&](std::uint32_t start, std::uint32_t frames) {
        auto buffer = floats(1, frames);
        for (std::uint32_t i = 0; i < frames; ++i)
            buffer->floatChannelData(0)[i]
                = float(0.5 * std::sin(2 * std::numbers::pi * 4420 * (start + i) / 48000)) + noise(random);
        return buffer;
    };
    EXPECT_FALSE(visualiser.process(block(0, 1000)));
    const auto bands = visualiser.process(block(1000, 24));
    ASSERT_TRUE(bands);
    ASSERT_EQ(bands->size(), 8u);
    // 4500 Hz lies in the second band (3000 to 6000 Hz), which stands out.
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_GE((*bands)[i], 0.0f);
        EXPECT_LE((*bands)[i], 1.0f);
        if (i != 1) {
            EXPECT_GT((*bands)[i], 0.0f) << i; // the noise floor is above -80 dB
            EXPECT_LT((*bands)[i], (*bands)[1]) << i;
        }
    }
    // 16-bit buffers are converted; other sample types give nothing.
    AudioFormat int32;
    int32.commonFormat = AudioCommonFormat::pcmInt32;
    auto other = AudioPcmBuffer::create(int32, 10);
    other->setFrameLength(10);
    EXPECT_FALSE(visualiser.process(other));
}
