// The mix recorder's file checked against its sources: what was scheduled before start() begins
// at the file's first frame, so the file is compared sample by sample (no timing assumed).
#include "parlane/audio/audio_mix_recorder.h"
#include "parlane/audio/wav_file.h"
#include "parlane/support/parlane_error.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace parlane;
using kovra::platform::AudioCommonFormat;
using kovra::platform::AudioFormat;
using kovra::platform::AudioPcmBuffer;

namespace {

AudioFormat fileFormat(AudioCommonFormat encoding = AudioCommonFormat::pcmFloat32, double rate = 48000)
{
    AudioFormat format;
    format.commonFormat = encoding;
    format.sampleRate = rate;
    format.channelCount = 1;
    return format;
}

std::shared_ptr<AudioPcmBuffer> ramp(
    AudioCommonFormat type, std::uint32_t frames, float step, double rate = 48000)
{
    AudioFormat format = fileFormat(type, rate);
    auto buffer = AudioPcmBuffer::create(format, frames);
    buffer->setFrameLength(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        if (type == AudioCommonFormat::pcmFloat32)
            buffer->floatChannelData(0)[i] = step * float(i);
        else
            buffer->int16ChannelData(0)[i] = std::int16_t(step * float(i) * 32767.0f);
    }
    return buffer;
}

// Waits (at most 5 s) until the recorder has written `frames`.
bool waitForFrames(const AudioMixRecorder& recorder, std::uint64_t frames)
{
    for (int i = 0; i < 500 && recorder.framesWritten() < frames; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return recorder.framesWritten() >= frames;
}

} // namespace

TEST(AudioMixRecorder, TheFileHoldsTheSumOfItsSources)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("mix.wav").toStdString();
    const std::string input = dir.filePath("input.wav").toStdString();
    {
        WavFileWriter writer(input, fileFormat(AudioCommonFormat::pcmFloat32, 24000));
        ASSERT_TRUE(writer.write(*ramp(AudioCommonFormat::pcmFloat32, 500, 0.0f, 24000))); // silence
    }
    AudioMixRecorder recorder(path, fileFormat(), 1024);
    EXPECT_DOUBLE_EQ(recorder.renderInterval(), 1024.0 / 48000.0);
    auto a = recorder.addSource();
    auto b = recorder.addSource();
    auto c = recorder.addSource();
    a->scheduleBuffer(*ramp(AudioCommonFormat::pcmFloat32, 3000, 0.0001f)); // already in format
    b->scheduleBuffer(*ramp(AudioCommonFormat::pcmInt16, 2000, 0.0002f)); // converted
    c->scheduleFile(input); // 24 kHz silence, converted
    EXPECT_EQ(a->convertersMade(), 0);
    EXPECT_EQ(b->convertersMade(), 1);
    EXPECT_EQ(recorder.sources().size(), 3u);

    recorder.start();
    recorder.start(); // "Already running": one timer
    EXPECT_TRUE(recorder.isRecording());
    ASSERT_TRUE(waitForFrames(recorder, 3000 + 1024));
    recorder.stop();
    EXPECT_FALSE(recorder.isRecording());
    const auto written = recorder.framesWritten();
    EXPECT_EQ(written % 1024, 0u);

    auto file = readWavFile(path);
    ASSERT_EQ(file->frameLength(), written);
    const float* mix = file->floatChannelData(0);
    for (std::uint32_t i = 0; i < 3000; ++i) {
        const float expected = 0.0001f * float(i)
            + (i < 2000 ? float(std::int16_t(0.0002f * float(i) * 32767.0f)) / 32767.0f : 0.0f);
        ASSERT_NEAR(mix[i], expected, 1e-5) << "frame " << i;
    }
    for (std::uint32_t i = 3000; i < written; ++i)
        ASSERT_EQ(mix[i], 0.0f) << "frame " << i;

    // Started again after stop(): the file is closed and nothing more is recorded.
    recorder.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    recorder.stop();
    recorder.stop(); // "Already stopped"
    EXPECT_EQ(readWavFile(path)->frameLength(), written);
}

TEST(AudioMixRecorder, SourcesConvertOnEachChangeOfFormat)
{
    QTemporaryDir dir;
    AudioMixRecorder recorder(
        dir.filePath("mix.wav").toStdString(), fileFormat(AudioCommonFormat::pcmInt16), 480);
    auto source = recorder.addSource();
    const auto a = ramp(AudioCommonFormat::pcmInt16, 480, 0.001f, 16000);
    const auto b = ramp(AudioCommonFormat::pcmFloat32, 480, 0.001f, 44100);
    for (const auto& [buffer, made] :
        { std::pair { a, 1 }, std::pair { a, 1 }, std::pair { b, 2 }, std::pair { a, 3 } }) {
        source->scheduleBuffer(*buffer);
        EXPECT_EQ(source->convertersMade(), made);
    }
    EXPECT_FALSE(source->playerNode()->isPlaying()); // the engine does not run yet
    AudioFormat interleaved = fileFormat();
    interleaved.interleaved = true;
    auto unbridgeable = AudioPcmBuffer::create(interleaved, 10);
    unbridgeable->setFrameLength(10);
    const auto queued = source->playerNode()->queuedFrames();
    source->scheduleBuffer(*unbridgeable); // dropped
    EXPECT_EQ(source->playerNode()->queuedFrames(), queued);

    recorder.removeAllSources();
    EXPECT_TRUE(recorder.sources().empty());
    recorder.removeAllSources();
    EXPECT_TRUE(recorder.sources().empty());
}

TEST(AudioMixRecorder, CreationErrors)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("mix.wav").toStdString();
    struct Case {
        std::string path;
        AudioFormat settings;
        std::uint32_t frames;
        ParlaneErrorType type;
    };
    for (const Case& c : {
             Case { path, fileFormat(AudioCommonFormat::pcmInt32), 1024, ParlaneErrorType::invalidParameter },
             Case { dir.filePath("no/such/dir.wav").toStdString(), fileFormat(), 1024,
                 ParlaneErrorType::invalidParameter },
             Case { path, fileFormat(), 0, ParlaneErrorType::invalidState },
         }) {
        try {
            AudioMixRecorder recorder(c.path, c.settings, c.frames);
            ADD_FAILURE() << "no error for " << c.path;
        } catch (const ParlaneError& error) {
            EXPECT_EQ(error.type(), c.type) << c.path;
            if (c.type == ParlaneErrorType::invalidState) {
                EXPECT_EQ(error.message().value_or(""), "Failed to create PCM buffer");
            }
        }
    }
}
