#include "parlane/support/audio_buffer_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

using namespace parlane;
using kovra::platform::AudioCommonFormat;
using kovra::platform::AudioFormat;
using kovra::platform::AudioPcmBuffer;

namespace {

AudioBufferPtr makeBuffer(AudioCommonFormat format, double rate, std::uint32_t channels, std::uint32_t frames)
{
    auto buffer = AudioPcmBuffer::create(AudioFormat { format, rate, channels, false }, frames);
    buffer->setFrameLength(frames);
    return buffer;
}

AudioBufferPtr sine(double rate, std::uint32_t frames, double frequency)
{
    auto buffer = makeBuffer(AudioCommonFormat::pcmFloat32, rate, 1, frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        buffer->floatChannelData(0)[i]
            = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * i / rate));
    }
    return buffer;
}

} // namespace

TEST(AudioBufferConversionTest, Int16ToFloatScalesBy32767)
{
    auto buffer = makeBuffer(AudioCommonFormat::pcmInt16, 48000, 2, 4);
    const std::int16_t left[] = { 32767, 0, -32768, 16384 };
    const std::int16_t right[] = { -1, 1, 100, -100 };
    std::memcpy(buffer->int16ChannelData(0), left, sizeof left);
    std::memcpy(buffer->int16ChannelData(1), right, sizeof right);
    buffer->setFrameLength(3);

    const auto output = convert(buffer, AudioCommonFormat::pcmFloat32);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->format(), (AudioFormat { AudioCommonFormat::pcmFloat32, 48000, 2, false }));
    EXPECT_EQ(output->frameCapacity(), 4U);
    EXPECT_EQ(output->frameLength(), 3U);
    EXPECT_EQ(output->floatChannelData(0)[0], 1.0F);
    EXPECT_EQ(output->floatChannelData(0)[1], 0.0F);
    EXPECT_NEAR(output->floatChannelData(0)[2], -1.0000305F, 1e-7);
    EXPECT_NEAR(output->floatChannelData(1)[2], 100.0F / 32767.0F, 1e-7);
    EXPECT_EQ(buffer->int16ChannelData(0)[0], 32767); // input untouched
}

TEST(AudioBufferConversionTest, ConversionPairs)
{
    const auto floatBuffer = makeBuffer(AudioCommonFormat::pcmFloat32, 48000, 1, 8);
    EXPECT_EQ(convert(floatBuffer, AudioCommonFormat::pcmFloat32), floatBuffer); // same object

    const struct {
        AudioCommonFormat from;
        AudioCommonFormat to;
        bool interleaved;
        const char* line;
    } failures[] = {
        { AudioCommonFormat::pcmFloat32, AudioCommonFormat::pcmInt16, false,
            "Unsupported conversion: only Int16 to Float32 is supported\n" },
        { AudioCommonFormat::pcmInt32, AudioCommonFormat::pcmFloat32, false,
            "Unsupported conversion: only Int16 to Float32 is supported\n" },
        { AudioCommonFormat::pcmInt16, AudioCommonFormat::pcmFloat32, true,
            "Source buffer doesn't contain Int16 data\n" },
    };
    for (const auto& f : failures) {
        auto buffer = AudioPcmBuffer::create(AudioFormat { f.from, 48000, 2, f.interleaved }, 8);
        testing::internal::CaptureStdout();
        EXPECT_EQ(convert(buffer, f.to), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), f.line);
    }
}

TEST(AudioBufferConversionTest, ResamplesLengthsAndKeepsTheSignal)
{
    const struct {
        double from;
        double to;
        std::uint32_t frames;
        std::uint32_t expected;
    } cases[] = {
        { 48000, 16000, 480, 160 }, { 44100, 48000, 441, 480 }, { 16000, 48000, 160, 480 },
        { 48000, 44100, 1000, 918 }, // 918.75 cut toward zero
    };
    for (const auto& c : cases) {
        const auto input = sine(c.from, c.frames, 440.0);
        const auto output = resample(input, c.to);
        ASSERT_TRUE(output) << c.from << "->" << c.to;
        EXPECT_EQ(output->format().sampleRate, c.to);
        EXPECT_EQ(output->frameCapacity(), c.expected);
        EXPECT_EQ(output->frameLength(), c.expected);
        // Away from the edges the output follows the same 440 Hz sine at the new rate.
        double worst = 0;
        for (std::uint32_t i = c.expected / 4; i < c.expected * 3 / 4; ++i) {
            const double want = 0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / c.to);
            worst = std::max(worst, std::abs(output->floatChannelData(0)[i] - want));
        }
        EXPECT_LT(worst, 0.01) << c.from << "->" << c.to;
    }
}

TEST(AudioBufferConversionTest, ResamplingToTheSameRateOrFailing)
{
    const auto input = sine(48000, 480, 1000);
    EXPECT_EQ(resample(input, 48000), input);

    auto int16 = makeBuffer(AudioCommonFormat::pcmInt16, 48000, 1, 480);
    for (std::uint32_t i = 0; i < 480; ++i) {
        int16->int16ChannelData(0)[i] = 32767; // full-scale DC must not wrap around
    }
    const auto int16Out = resample(int16, 24000);
    ASSERT_TRUE(int16Out);
    EXPECT_GT(int16Out->int16ChannelData(0)[120], 32000);

    testing::internal::CaptureStdout();
    EXPECT_EQ(resample(input, 0.0), nullptr);
    EXPECT_EQ(resample(makeBuffer(AudioCommonFormat::pcmFloat64, 48000, 1, 8), 16000), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "Failed to create target format.\nFailed to create audio converter.\n");
}

TEST(AudioBufferConversionTest, FlattensFrameByFrame)
{
    auto stereo = makeBuffer(AudioCommonFormat::pcmInt16, 48000, 2, 4);
    const std::int16_t left[] = { 1, 2, 3, 9 };
    const std::int16_t right[] = { -1, -2, -3, 9 };
    std::memcpy(stereo->int16ChannelData(0), left, sizeof left);
    std::memcpy(stereo->int16ChannelData(1), right, sizeof right);
    stereo->setFrameLength(3);
    const auto bytes = toData(stereo);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 12U);
    std::int16_t samples[6];
    std::memcpy(samples, bytes->data(), sizeof samples);
    EXPECT_EQ(
        std::vector<std::int16_t>(samples, samples + 6), (std::vector<std::int16_t> { 1, -1, 2, -2, 3, -3 }));

    auto floats = makeBuffer(AudioCommonFormat::pcmFloat32, 48000, 1, 2);
    floats->floatChannelData(0)[1] = 0.25F;
    EXPECT_EQ(toData(floats)->size(), 8U);
    auto ints = makeBuffer(AudioCommonFormat::pcmInt32, 48000, 3, 5);
    EXPECT_EQ(toData(ints)->size(), 60U);
    EXPECT_EQ(toData(makeBuffer(AudioCommonFormat::pcmFloat32, 48000, 2, 0))->size(), 0U);
    EXPECT_EQ(toData(makeBuffer(AudioCommonFormat::pcmFloat64, 48000, 1, 4)), std::nullopt);
}
