// System audio (the monitor of the default output): option checks, the simulated tone, and the
// PulseAudio backend against a private sound server, on its own and as the application audio of an
// X11 screen capture stream.
#include "capture_test_support.h"
#include "platform/private_sound_server.h"
#include "platform/screen_capture.h"
#include "platform/system_audio_capture.h"
#include "platform/x11/x11_screen_capture.h"
#include "support/xvfb_server.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

using namespace kovra::platform;

namespace {

// Gathers the first channel of every block and tells which tone it holds.
class ToneCollector {
public:
    SystemAudioCapture::BufferHandler handler()
    {
        return [this](const std::shared_ptr<AudioPcmBuffer>& buffer, int64_t pts) { add(*buffer, pts); };
    }
    ScreenCaptureStream::SampleHandler sampleHandler()
    {
        return [this](const CaptureSample& sample, StreamOutputType type) {
            if (type == StreamOutputType::audio && sample.audioBuffer)
                add(*sample.audioBuffer, sample.presentationTimeNs);
        };
    }

    // Waits (bounded) until the newest 100 ms hold a tone near `hz`.
    bool waitForTone(double hz, std::chrono::milliseconds limit = std::chrono::seconds(8))
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return std::abs(frequencyLocked() - hz) < 0.03 * hz; });
    }
    double frequency()
    {
        std::lock_guard lock(mutex_);
        return frequencyLocked();
    }
    // Waits (bounded) until the newest 100 ms hold every tone of `hz` at 0.3 of full scale or more.
    bool waitForTones(const std::vector<double>& hz, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::all_of(hz.begin(), hz.end(), [&](double f) { return amplitudeLocked(f) >= 0.3; });
        });
    }
    double amplitude(double hz)
    {
        std::lock_guard lock(mutex_);
        return amplitudeLocked(hz);
    }
    size_t blocks()
    {
        std::lock_guard lock(mutex_);
        return blocks_;
    }
    AudioFormat format()
    {
        std::lock_guard lock(mutex_);
        return format_;
    }
    bool timesIncrease()
    {
        std::lock_guard lock(mutex_);
        return timesIncrease_;
    }

private:
    void add(const AudioPcmBuffer& buffer, int64_t pts)
    {
        std::lock_guard lock(mutex_);
        format_ = buffer.format();
        const float* data = buffer.floatChannelData(0);
        if (data)
            samples_.insert(samples_.end(), data, data + buffer.frameLength());
        timesIncrease_ = timesIncrease_ && pts > lastPts_;
        lastPts_ = pts;
        ++blocks_;
        changed_.notify_all();
    }
    // Zero crossings of the newest 100 ms; 0 when they are quiet.
    double frequencyLocked() const
    {
        const size_t window = size_t(format_.sampleRate / 10);
        if (samples_.size() < window || window == 0)
            return 0;
        const float* s = samples_.data() + samples_.size() - window;
        double energy = 0;
        int crossings = 0;
        for (size_t i = 0; i < window; ++i) {
            energy += double(s[i]) * s[i];
            if (i > 0 && (s[i - 1] < 0) != (s[i] < 0))
                ++crossings;
        }
        if (std::sqrt(energy / double(window)) < 0.05)
            return 0;
        return crossings / 2.0 * 10;
    }

    // The amplitude of the `hz` component of the newest 100 ms (Goertzel).
    double amplitudeLocked(double hz) const
    {
        const size_t window = size_t(format_.sampleRate / 10);
        if (samples_.size() < window || window == 0)
            return 0;
        const float* s = samples_.data() + samples_.size() - window;
        const double w = 2 * std::numbers::pi * hz / format_.sampleRate;
        double re = 0, im = 0;
        for (size_t i = 0; i < window; ++i) {
            re += s[i] * std::cos(w * double(i));
            im += s[i] * std::sin(w * double(i));
        }
        return 2 * std::hypot(re, im) / double(window);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<float> samples_;
    AudioFormat format_;
    size_t blocks_ = 0;
    int64_t lastPts_ = INT64_MIN;
    bool timesIncrease_ = true;
};

// Plays `seconds` of a `hz` stereo tone into the server's "speakers" (the default output).
class TonePlayer {
public:
    TonePlayer(const kovra::test::PrivateSoundServer& server, double hz, double seconds)
    {
        // The samples go in from a file: a pipe would need an event loop to be fed.
        QByteArray pcm;
        const int frames = int(48000 * seconds);
        pcm.resize(qsizetype(frames) * 2 * qsizetype(sizeof(float)));
        auto* out = reinterpret_cast<float*>(pcm.data());
        for (int i = 0; i < frames; ++i)
            out[2 * i] = out[2 * i + 1] = float(0.5 * std::sin(2 * std::numbers::pi * hz * i / 48000));
        const QString path = dir_.filePath("tone.raw");
        QFile file(path);
        if (!dir_.isValid() || !file.open(QIODevice::WriteOnly) || file.write(pcm) != pcm.size())
            return;
        file.close();
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.setStandardInputFile(path);
        process_.start("pacat",
            { "--server=" + QString::fromStdString(server.server()), "--playback", "--device=speakers",
                "--format=float32le", "--rate=48000", "--channels=2", "--raw", "--latency-msec=20" });
        process_.waitForStarted(3000);
    }
    ~TonePlayer()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }
    bool started() const { return process_.state() != QProcess::NotRunning; }
    int32_t pid() const { return int32_t(process_.processId()); }
    std::string output() { return process_.readAll().toStdString(); }

private:
    QTemporaryDir dir_;
    QProcess process_;
};

} // namespace

static SystemAudioCaptureOptions optionsOf(int rate, int channels, double toneHz = 440)
{
    SystemAudioCaptureOptions options;
    options.sampleRate = rate;
    options.channelCount = channels;
    options.simToneHz = toneHz;
    return options;
}

TEST(SystemAudioCapture, RefusesOptionsOutsideTheirRanges)
{
    struct Case {
        const char* name;
        SystemAudioCaptureOptions options;
        bool valid;
    };
    const Case cases[] = {
        { "defaults", {}, true },
        { "mono 16 kHz", optionsOf(16000, 1), true },
        { "rate too low", optionsOf(4000, 2), false },
        { "rate too high", optionsOf(384000, 2), false },
        { "no channels", optionsOf(48000, 0), false },
        { "too many channels", optionsOf(48000, 9), false },
        { "tone above half the rate", optionsOf(8000, 1, 4000), false },
    };
    for (const Case& c : cases) {
        bool valid = true;
        try {
            validateSystemAudioOptions(c.options);
        } catch (const CaptureError& e) {
            valid = false;
            EXPECT_EQ(e.kind(), CaptureError::Kind::invalidArgument) << c.name;
        }
        EXPECT_EQ(valid, c.valid) << c.name;
    }
    EXPECT_THROW(makeSystemAudioCapture(SystemAudioBackend::sim, optionsOf(48000, 0)), CaptureError);
}

TEST(SystemAudioCapture, SimulatedToneArrivesInTenMillisecondBlocksUntilStopped)
{
    SystemAudioCaptureOptions options;
    options.sampleRate = 16000;
    options.channelCount = 1;
    options.simToneHz = 500;
    auto capture = makeSystemAudioCapture(SystemAudioBackend::sim, options);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->backendName(), "sim");
    ToneCollector tone;
    capture->start(tone.handler());
    EXPECT_THROW(capture->start(tone.handler()), CaptureError); // already running
    EXPECT_TRUE(capture->isRunning());
    EXPECT_TRUE(tone.waitForTone(500));
    EXPECT_EQ(tone.format().sampleRate, 16000);
    EXPECT_EQ(tone.format().channelCount, 1u);
    EXPECT_FALSE(tone.format().interleaved);
    EXPECT_TRUE(tone.timesIncrease());
    capture->stop();
    capture->stop();
    EXPECT_FALSE(capture->isRunning());
    const size_t after = tone.blocks();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(tone.blocks(), after) << "a block after stop()";
}

TEST(SystemAudioCapture, PulseRecordsWhatTheDefaultOutputPlays)
{
    kovra::test::PrivateSoundServer server;
    if (!server.start())
        GTEST_SKIP() << "no pulseaudio daemon";
    SystemAudioCaptureOptions options;
    options.server = server.server();
    auto capture = makeSystemAudioCapture(SystemAudioBackend::pulse, options);
    ASSERT_NE(capture, nullptr) << server.log().toStdString();
    EXPECT_EQ(capture->backendName(), "pulseaudio");
    ToneCollector tone;
    capture->start(tone.handler());
    EXPECT_EQ(capture->sourceName(), "speakers.monitor");

    TonePlayer player(server, 1000, 4);
    ASSERT_TRUE(player.started());
    EXPECT_TRUE(tone.waitForTone(1000))
        << tone.blocks() << " blocks, last " << tone.frequency() << " Hz; " << player.output();
    EXPECT_EQ(tone.format().channelCount, 2u);
    EXPECT_EQ(tone.format().sampleRate, 48000);
    capture->stop();
    EXPECT_FALSE(capture->isRunning());
    EXPECT_EQ(capture->sourceName(), "");

    // A named output without a monitor (there is none by that name) is refused with a typed error.
    options.outputName = "headphones";
    auto missing = makeSystemAudioCapture(SystemAudioBackend::pulse, options);
    ASSERT_NE(missing, nullptr);
    try {
        missing->start(tone.handler());
        ADD_FAILURE() << "recorded from an output that does not exist";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), CaptureError::Kind::unsupportedHere);
    }
}

TEST(SystemAudioCapture, NoServerGivesNoRecorder)
{
    SystemAudioCaptureOptions options;
    options.server = "unix:/nonexistent/kovra-test-socket";
    EXPECT_EQ(makeSystemAudioCapture(SystemAudioBackend::pulse, options), nullptr);
}

TEST(SystemAudioCapture, X11ScreenStreamDeliversThePlayedToneAsItsAudioSamples)
{
    kovra::test::XvfbServer display;
    if (!display.ok())
        GTEST_SKIP() << "Xvfb did not start";
    kovra::test::PrivateSoundServer server;
    if (!server.start())
        GTEST_SKIP() << "no pulseaudio daemon";
    auto capture = X11ScreenCapture::open(display.display());
    ASSERT_NE(capture, nullptr);
    capture->setSystemAudioMaker([address = server.server()](SystemAudioCaptureOptions options) {
        options.server = address;
        return makeSystemAudioCapture(SystemAudioBackend::pulse, options);
    });

    struct Case {
        const char* name;
        bool capturesAudio;
    };
    for (const Case& c : { Case { "audio asked for", true }, Case { "pictures only", false } }) {
        StreamConfiguration config;
        config.capturesAudio = c.capturesAudio;
        kovra::test::SampleCollector pictures;
        ToneCollector tone;
        auto stream = capture->createStream(
            ContentFilter::forDisplay(capture->mainDisplayId()), config, pictures.stopHandler());
        stream->addOutput(StreamOutputType::screen, pictures.handler());
        stream->addOutput(StreamOutputType::audio, tone.sampleHandler());
        stream->start();
        TonePlayer player(server, 1000, 3);
        ASSERT_TRUE(player.started());
        EXPECT_EQ(tone.waitForTone(1000, c.capturesAudio ? std::chrono::seconds(8) : std::chrono::seconds(1)),
            c.capturesAudio)
            << c.name;
        EXPECT_TRUE(pictures.waitForNext(0)) << c.name;
        stream->stop();
        const size_t after = tone.blocks();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(tone.blocks(), after) << c.name << ": audio after stop()";
    }
}

// A stream showing some applications' windows carries only what those applications play, and
// follows the filter when it changes: two players at once, each heard alone through its own filter,
// then both mixed through a filter holding both.
TEST(SystemAudioCapture, X11ScreenStreamOfOneApplicationCarriesOnlyItsSound)
{
    kovra::test::XvfbServer display;
    if (!display.ok())
        GTEST_SKIP() << "Xvfb did not start";
    kovra::test::PrivateSoundServer server;
    if (!server.start())
        GTEST_SKIP() << "no pulseaudio daemon";
    auto capture = X11ScreenCapture::open(display.display());
    ASSERT_NE(capture, nullptr);
    capture->setSystemAudioMaker([address = server.server()](SystemAudioCaptureOptions options) {
        options.server = address;
        return makeSystemAudioCapture(SystemAudioBackend::pulse, options);
    });
    TonePlayer high(server, 1000, 12);
    TonePlayer low(server, 300, 12);
    ASSERT_TRUE(high.started() && low.started());

    StreamConfiguration config;
    config.capturesAudio = true;
    kovra::test::SampleCollector pictures;
    ToneCollector tone;
    const uint32_t displayId = capture->mainDisplayId();
    auto stream = capture->createStream(
        ContentFilter::forDisplayIncluding(displayId, { low.pid() }), config, pictures.stopHandler());
    stream->addOutput(StreamOutputType::screen, pictures.handler());
    stream->addOutput(StreamOutputType::audio, tone.sampleHandler());
    stream->start();
    EXPECT_TRUE(tone.waitForTone(300, std::chrono::seconds(8)))
        << "heard " << tone.frequency() << " Hz; " << low.output();

    stream->updateContentFilter(ContentFilter::forDisplayIncluding(displayId, { high.pid() }));
    EXPECT_TRUE(tone.waitForTone(1000, std::chrono::seconds(8))) << "heard " << tone.frequency() << " Hz";
    EXPECT_LT(tone.amplitude(300), 0.05) << "the other player is not in this filter";

    stream->updateContentFilter(ContentFilter::forDisplayIncluding(displayId, { low.pid(), high.pid() }));
    EXPECT_TRUE(tone.waitForTones({ 300, 1000 }, std::chrono::seconds(8)))
        << "300 Hz at " << tone.amplitude(300) << ", 1000 Hz at " << tone.amplitude(1000);
    stream->stop();
}
