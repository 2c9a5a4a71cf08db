// The audio device module: the simulated microphone through the engine events, the mix and the
// processing hooks into local sources; and a real PulseAudio loop (playout into a null sink, recording
// from its monitor) on a private sound server.
#include "platform/private_sound_server.h"
#include "platform/sim/sim_audio_devices.h"
#include "webrtc/audio_device_module.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace kovra::webrtc;
using kovra::platform::AudioPcmBuffer;

namespace {

// Collects what a source receives.
class Collector : public AudioSink {
public:
    void onData(const int16_t* samples, int frames, int rate, int channels) override
    {
        std::lock_guard lock(mutex);
        last.assign(samples, samples + size_t(frames) * size_t(channels));
        lastRate = rate;
        lastChannels = channels;
        ++buffers;
        changed.notify_all();
    }
    // Waits (at most 10 s) for `count` more buffers, then returns the RMS of the last one (0..1).
    double rmsAfter(int count)
    {
        std::unique_lock lock(mutex);
        const int target = buffers + count;
        if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return buffers >= target; }))
            return -1;
        double sum = 0;
        for (int16_t s : last)
            sum += (s / 32768.0) * (s / 32768.0);
        return last.empty() ? 0 : std::sqrt(sum / double(last.size()));
    }
    double meanAfter(int count)
    {
        rmsAfter(count);
        std::lock_guard lock(mutex);
        double sum = 0;
        for (int16_t s : last)
            sum += s / 32767.0;
        return last.empty() ? 0 : sum / double(last.size());
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int16_t> last;
    int buffers = 0, lastRate = 0, lastChannels = 0;
};

// Records the engine events; attaches and wires a player node like the client's mixer does.
class RecordingObserver : public AudioDeviceModuleObserver {
public:
    int didCreateEngine(AudioEngine& engine) override
    {
        add("create");
        engine.attach(player);
        return 0;
    }
    int willEnableEngine(AudioEngine&, bool p, bool r) override { return add("enable", p, r); }
    int willStartEngine(AudioEngine&, bool p, bool r) override
    {
        add("start", p, r);
        return startStatus;
    }
    int didStopEngine(AudioEngine&, bool p, bool r) override { return add("stop", p, r); }
    int didDisableEngine(AudioEngine&, bool p, bool r) override { return add("disable", p, r); }
    int willReleaseEngine(AudioEngine& engine) override
    {
        engine.detach(player);
        return add("release");
    }
    int configureInput(AudioEngine&, bool hasSource, const kovra::platform::AudioFormat& format,
        const AudioEngineContext& context) override
    {
        add("input");
        inputFormat = format;
        EXPECT_TRUE(hasSource);
        auto found = context.find(kAudioEngineInputMixerNodeKey);
        if (found != context.end())
            std::any_cast<std::shared_ptr<AudioMixerNode>>(found->second)->connect(player);
        return 0;
    }
    int configureOutput(AudioEngine&, const kovra::platform::AudioFormat&, const AudioEngineContext&) override
    {
        return add("output");
    }
    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }

    std::shared_ptr<AudioPlayerNode> player = std::make_shared<AudioPlayerNode>();
    kovra::platform::AudioFormat inputFormat;
    int startStatus = 0;

private:
    int add(std::string name, std::optional<bool> p = std::nullopt, std::optional<bool> r = std::nullopt)
    {
        if (p)
            name += std::string("(") + (*p ? "p" : "-") + (*r ? "r" : "-") + ")";
        std::lock_guard lock(mutex);
        events.push_back(name);
        return 0;
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

// A capture processor that replaces every sample by a constant.
class ConstantProcessor : public AudioCustomProcessing {
public:
    void audioProcessingInitialize(int64_t rate, int64_t channels) override
    {
        initializedRate = rate;
        initializedChannels = channels;
    }
    void audioProcessingProcess(AudioPcmBuffer& buffer) override
    {
        for (uint32_t c = 0; c < buffer.arrayCount(); ++c)
            std::fill_n(buffer.floatChannelData(c), buffer.frameLength(), value);
        ++processed;
    }
    void audioProcessingRelease() override { ++released; }
    float value = 0.5f;
    std::atomic<int64_t> initializedRate { 0 }, initializedChannels { 0 };
    std::atomic<int> processed { 0 }, released { 0 };
};

std::shared_ptr<AudioPcmBuffer> constantBuffer(float value, uint32_t frames)
{
    kovra::platform::AudioFormat format;
    format.sampleRate = 48000;
    format.channelCount = 1;
    auto buffer = AudioPcmBuffer::create(format, frames);
    buffer->setFrameLength(frames);
    std::fill_n(buffer->floatChannelData(0), frames, value);
    return buffer;
}

} // namespace

TEST(AudioDeviceModule, SimulatedMicrophoneRunsTheEngineEventsMixAndHooksIntoSources)
{
    AudioDeviceModule adm({});
    auto observer = std::make_shared<RecordingObserver>();
    adm.setObserver(observer);
    auto source = std::make_shared<AudioSource>();
    Collector collector;
    source->addSink(&collector);
    adm.addRecordingSource(source);

    ASSERT_EQ(adm.initAndStartRecording(), 0);
    EXPECT_TRUE(adm.isRecording());
    EXPECT_TRUE(adm.isEngineRunning());
    EXPECT_EQ(observer->take(),
        (std::vector<std::string> { "create", "enable(-r)", "output", "input", "start(-r)" }));
    EXPECT_EQ(observer->inputFormat.sampleRate, 48000);
    EXPECT_EQ(observer->inputFormat.channelCount, 1u);

    // The tone arrives at 48 kHz mono; a second start changes nothing.
    EXPECT_GT(collector.rmsAfter(3), 0.1);
    EXPECT_EQ(collector.lastRate, 48000);
    EXPECT_EQ(collector.lastChannels, 1);
    EXPECT_EQ(adm.initAndStartRecording(), 0);
    EXPECT_TRUE(observer->take().empty());

    // Table: each way of silencing the capture, and what the mix adds back.
    struct Case {
        const char* name;
        std::function<void()> set, unset;
        double expectedMean; // of the last buffer, in full scale
    };
    ConstantProcessor constant;
    auto processor = std::shared_ptr<ConstantProcessor>(&constant, [](auto*) {});
    const Case cases[] = {
        { "microphone muted", [&] { adm.setMicrophoneMuted(true); }, [&] { adm.setMicrophoneMuted(false); },
            0.0 },
        { "processing muted", [&] { adm.audioProcessingModule().setMuted(true); },
            [&] { adm.audioProcessingModule().setMuted(false); }, 0.0 },
        { "capture processor",
            [&] { adm.audioProcessingModule().setCapturePostProcessingDelegate(processor); },
            [&] { adm.audioProcessingModule().setCapturePostProcessingDelegate(nullptr); }, 0.5 },
        { "player mixed into a muted microphone",
            [&] {
                adm.setMicrophoneMuted(true);
                for (int i = 0; i < 100; ++i)
                    observer->player->schedule(*constantBuffer(0.25f, 480));
                observer->player->play();
            },
            [&] {
                observer->player->stop();
                adm.setMicrophoneMuted(false);
            },
            0.25 },
    };
    for (const Case& c : cases) {
        c.set();
        EXPECT_NEAR(collector.meanAfter(3), c.expectedMean, 0.01) << c.name;
        EXPECT_LT(collector.rmsAfter(1), c.expectedMean + 0.01) << c.name; // constant, no tone left
        c.unset();
        EXPECT_GT(collector.rmsAfter(3), 0.1) << c.name;
    }
    EXPECT_EQ(constant.initializedRate, 48000);
    EXPECT_EQ(constant.initializedChannels, 1);
    EXPECT_GT(constant.processed, 0);
    EXPECT_EQ(constant.released, 1); // released when it was taken off the hook

    ASSERT_EQ(adm.stopRecording(), 0);
    EXPECT_FALSE(adm.isRecording());
    EXPECT_FALSE(adm.isEngineRunning());
    EXPECT_EQ(observer->take(), (std::vector<std::string> { "stop(-r)", "disable(-r)", "release" }));
    EXPECT_EQ(observer->player->engine(), nullptr);
    source->removeSink(&collector);
}

TEST(AudioDeviceModule, RefusalsLeaveNothingRecording)
{
    AudioDeviceModule adm({});
    auto observer = std::make_shared<RecordingObserver>();
    adm.setObserver(observer);

    // An observer's non-zero status at start is the module's answer; the engine goes away again.
    observer->startStatus = 5;
    EXPECT_EQ(adm.initAndStartRecording(), 5);
    EXPECT_FALSE(adm.isRecording());
    EXPECT_EQ(observer->take(),
        (std::vector<std::string> {
            "create", "enable(-r)", "output", "input", "start(-r)", "disable(-r)", "release" }));
    observer->startStatus = 0;

    // Input marked unavailable: nothing records, and that is no error; marking it unavailable while
    // recording stops the recording.
    ASSERT_EQ(adm.setEngineAvailability({ false, true }), 0);
    EXPECT_EQ(adm.initAndStartRecording(), 0);
    EXPECT_FALSE(adm.isRecording());
    ASSERT_EQ(adm.setEngineAvailability({ true, true }), 0);
    ASSERT_EQ(adm.initAndStartRecording(), 0);
    ASSERT_EQ(adm.setEngineAvailability({ false, true }), 0);
    EXPECT_FALSE(adm.isRecording());

    EXPECT_EQ(adm.setMuteMode(7), kAudioDeviceInvalidArgument);
    EXPECT_EQ(adm.muteMode(), 0);

    // Only the high-pass filter runs here: other components are kept (1), the filter alone applies (0).
    EXPECT_EQ(adm.audioProcessingModule().apply({ true, false, false, false }), 1);
    EXPECT_EQ(adm.audioProcessingModule().apply({ false, false, false, true }), 0);
}

using kovra::test::PrivateSoundServer;

TEST(AudioDeviceModule, PulseAudioPlayoutComesBackThroughTheSinkMonitor)
{
    PrivateSoundServer sound;
    if (!sound.start())
        GTEST_SKIP() << "no pulseaudio binary to run a private sound server";
    // The devices by their server names: record the null sink's monitor, play into the sink.
    auto devices = std::make_shared<kovra::platform::SimAudioDevices>();
    using kovra::platform::AudioDeviceKind;
    devices->setDevices(
        AudioDeviceKind::input, { { "speakers.monitor", "Monitor", AudioDeviceKind::input, true } });
    devices->setDevices(
        AudioDeviceKind::output, { { "speakers", "Speakers", AudioDeviceKind::output, true } });
    AudioDeviceModule::Options options;
    options.backend = AudioDeviceModule::Backend::pulse;
    options.server = sound.server();
    options.devices = devices;
    AudioDeviceModule adm(options);
    auto source = std::make_shared<AudioSource>();
    Collector collector;
    source->addSink(&collector);
    adm.addRecordingSource(source);

    ASSERT_EQ(adm.startPlayout(), 0);
    ASSERT_EQ(adm.initAndStartRecording(), 0);
    EXPECT_TRUE(adm.isPlaying());
    EXPECT_TRUE(adm.isRecording());

    // Play a 1 kHz tone in 10 ms pieces (paced, at most 4 s) until it is heard through the monitor.
    std::vector<int16_t> tone(480);
    double heard = 0;
    int sent = 0;
    for (int round = 0; round < 400 && heard < 0.05; ++round) {
        for (int i = 0; i < 480; ++i, ++sent)
            tone[size_t(i)] = int16_t(12000 * std::sin(2 * M_PI * 1000 * sent / 48000.0));
        adm.playoutSink().onData(tone.data(), 480, 48000, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (round % 10 == 9)
            heard = std::max(heard, collector.rmsAfter(1));
    }
    EXPECT_GT(heard, 0.05);
    EXPECT_EQ(adm.stopRecording(), 0);
    EXPECT_EQ(adm.stopPlayout(), 0);
    EXPECT_FALSE(adm.isEngineRunning());
    source->removeSink(&collector);
}

TEST(AudioDeviceModule, PulseAudioWithoutAServerFailsToStart)
{
    QTemporaryDir dir;
    AudioDeviceModule::Options options;
    options.backend = AudioDeviceModule::Backend::pulse;
    options.server = "unix:" + dir.filePath("nobody-here").toStdString();
    options.devices = std::make_shared<kovra::platform::SimAudioDevices>();
    AudioDeviceModule adm(options);
    EXPECT_EQ(adm.initAndStartRecording(), kAudioDeviceStartFailed);
    EXPECT_FALSE(adm.isRecording());
    EXPECT_FALSE(adm.isEngineRunning());
}
