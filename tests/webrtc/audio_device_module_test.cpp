// The audio device module: the simulated microphone through the engine events, the mix and the
// processing hooks into local sources; received tracks mixed and played (the playout mix alone, and
// the simulated output's record); and a real PulseAudio loop (playout into a null sink, recording
// from its monitor) on a private sound server.
#include "platform/private_sound_server.h"
#include "platform/sim/sim_audio_devices.h"
#include "webrtc/audio_device_module.h"
#include "webrtc/audio_mix.h"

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

// Power of `hz` in mono `samples` (Goertzel), normalised so a full-scale sine gives 0.5.
double tonePower(const std::vector<float>& samples, double hz, double rate)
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
    return (s1 * s1 + s2 * s2 - k * s1 * s2) * 2 / (n * n);
}

double rms(const std::vector<float>& samples)
{
    double sum = 0;
    for (float x : samples)
        sum += double(x) * x;
    return samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
}

// A received track fed with a sine tone, `amplitude` in full scale, at `rate` and `channels`.
struct ToneTrack {
    ToneTrack(std::string id, double hz, double amplitude, int rate = 48000, int channels = 1)
        : track(std::make_shared<AudioTrack>(std::move(id), std::make_shared<AudioSource>()))
        , hz(hz)
        , amplitude(amplitude)
        , rate(rate)
        , channels(channels)
    {
    }
    // Pushes `ms` milliseconds of the tone.
    void push(int ms)
    {
        const int frames = rate * ms / 1000;
        std::vector<int16_t> pcm(size_t(frames) * size_t(channels));
        for (int i = 0; i < frames; ++i, ++sent)
            for (int c = 0; c < channels; ++c)
                pcm[size_t(i * channels + c)]
                    = int16_t(32767 * amplitude * std::sin(2 * M_PI * hz * sent / rate));
        track->source()->pushPcm(pcm.data(), frames, rate, channels);
    }
    std::shared_ptr<AudioTrack> track;
    double hz, amplitude;
    int rate, channels;
    long sent = 0;
};

// Feeds the tracks in 20 ms packets, kept about 150 ms ahead of what the module has played, until
// `seconds` of playout have passed (bounded by 400 rounds of at most 50 ms).
void feedWhilePlaying(AudioDeviceModule& adm, std::vector<ToneTrack*> tracks, double seconds)
{
    const uint64_t start = adm.playedFrames();
    const auto target = uint64_t(seconds * 48000);
    uint64_t fed = 0;
    for (int round = 0; round < 400 && adm.playedFrames() - start < target; ++round) {
        while (fed < adm.playedFrames() - start + 48000 * 150 / 1000) {
            for (auto* t : tracks)
                t->push(20);
            fed += 48000 * 20 / 1000;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The last 100 ms played after feeding the tracks for a while. A busy machine may starve the
// feeder (the module then plays silence and counts it): such a window is fed again (at most 5 times).
std::vector<float> playedTail(AudioDeviceModule& adm, std::vector<ToneTrack*> tracks)
{
    std::vector<float> tail;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const uint64_t starved = adm.starvedPlayoutFrames();
        feedWhilePlaying(adm, tracks, 0.3);
        tail = adm.simPlayoutTail(4800);
        if (adm.starvedPlayoutFrames() == starved)
            break;
    }
    return tail;
}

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

TEST(AudioMix, SumsInputsWithGainMatchedChannelsAndClipping)
{
    const std::vector<float> mono { 0.1f, -0.2f, 0.3f, 0.4f };
    const std::vector<float> stereo { 0.1f, 0.3f, -0.5f, -0.1f, 0.8f, 0.0f, 0.2f, 0.2f };
    const std::vector<float> loud { 0.9f, -0.9f, 0.9f, -0.9f };
    const std::vector<float> broken { std::nanf(""), 0.1f, 0.1f, 0.1f };
    struct Case {
        const char* name;
        std::vector<AudioMixInput> inputs;
        uint32_t channels;
        std::vector<float> expected;
    };
    const Case cases[] = {
        { "nothing to mix is silence", {}, 2, std::vector<float>(8, 0.0f) },
        { "mono fills both output channels", { { mono.data(), 4, 1, 1.0f } }, 2,
            { 0.1f, 0.1f, -0.2f, -0.2f, 0.3f, 0.3f, 0.4f, 0.4f } },
        { "stereo to mono is the mean", { { stereo.data(), 4, 2, 1.0f } }, 1, { 0.2f, -0.3f, 0.4f, 0.2f } },
        { "stereo to stereo keeps the channels", { { stereo.data(), 4, 2, 1.0f } }, 2, stereo },
        { "gain scales, a silent input adds nothing",
            { { mono.data(), 4, 1, 0.5f }, { mono.data(), 4, 1, 0.0f }, { nullptr, 4, 1, 1.0f } }, 1,
            { 0.05f, -0.1f, 0.15f, 0.2f } },
        { "two inputs add up", { { mono.data(), 4, 1, 1.0f }, { stereo.data(), 4, 2, 1.0f } }, 1,
            { 0.3f, -0.5f, 0.7f, 0.6f } },
        { "sums clip at full scale", { { loud.data(), 4, 1, 1.0f }, { loud.data(), 4, 1, 1.0f } }, 1,
            { 1.0f, -1.0f, 1.0f, -1.0f } },
        { "a volume above 1 clips too", { { mono.data(), 4, 1, 10.0f } }, 1, { 1.0f, -1.0f, 1.0f, 1.0f } },
        { "a short input is silent for the rest", { { mono.data(), 2, 1, 1.0f } }, 1, { 0.1f, -0.2f, 0, 0 } },
        { "a sample that is not a number plays as silence", { { broken.data(), 4, 1, 1.0f } }, 1,
            { 0.0f, 0.1f, 0.1f, 0.1f } },
    };
    for (const Case& c : cases) {
        std::vector<float> out(4 * c.channels, 9.0f);
        mixAudio(c.inputs, out.data(), 4, c.channels);
        ASSERT_EQ(out.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_NEAR(out[i], c.expected[i], 1e-6) << c.name << " at " << i;
    }
}

TEST(AudioMix, ResamplingKeepsTheToneAndLengthAcrossBlocks)
{
    struct Case {
        int from, to, channels;
    };
    for (const Case& c : { Case { 16000, 48000, 1 }, Case { 44100, 48000, 2 }, Case { 48000, 48000, 1 },
             Case { 96000, 48000, 1 } }) {
        LinearResampler resampler(c.from, c.to, c.channels);
        std::vector<float> out;
        long sent = 0;
        // One second in blocks of odd sizes, so block edges fall anywhere.
        const int sizes[] = { 7, 333, 1000, 1 };
        for (int round = 0; sent < c.from; ++round) {
            const int block = std::min<int>(sizes[round % 4], c.from - int(sent));
            std::vector<float> in(size_t(block) * size_t(c.channels));
            for (int i = 0; i < block; ++i)
                for (int ch = 0; ch < c.channels; ++ch)
                    in[size_t(i * c.channels + ch)]
                        = 0.5f * float(std::sin(2 * M_PI * 1000 * double(sent + i) / c.from));
            resampler.process(in.data(), uint32_t(block), out);
            sent += block;
        }
        const std::string name = std::to_string(c.from) + "->" + std::to_string(c.to);
        const double expectedFrames = double(sent) * c.to / c.from;
        const size_t frames = out.size() / size_t(c.channels);
        EXPECT_NEAR(double(frames), expectedFrames, 2) << name;
        std::vector<float> first(frames);
        for (size_t i = 0; i < frames; ++i)
            first[i] = out[i * size_t(c.channels)];
        // The 1 kHz tone keeps nearly all its power; its neighbours get almost none, and no seam
        // jumps further than a 1 kHz sine can move in one output sample.
        EXPECT_GT(tonePower(first, 1000, c.to), 0.1) << name;
        EXPECT_LT(tonePower(first, 1500, c.to), 0.001) << name;
        float jump = 0;
        for (size_t i = 1; i < frames; ++i)
            jump = std::max(jump, std::abs(first[i] - first[i - 1]));
        EXPECT_LT(jump, 0.5 * 2 * M_PI * 1000 / c.to * 1.05) << name;
    }
}

TEST(AudioDeviceModule, ReceivedTracksArePlayedMixedAtTheirVolumeWhileAnyIsAdded)
{
    AudioDeviceModule adm({});
    auto observer = std::make_shared<RecordingObserver>();
    adm.setObserver(observer);
    ToneTrack low("low", 440, 0.4), high("high", 1000, 0.4, 16000, 2);

    // The first track starts playout (the engine events in order), a second changes nothing.
    ASSERT_EQ(adm.addPlayoutTrack(low.track), 0);
    EXPECT_TRUE(adm.isPlaying());
    EXPECT_EQ(observer->take(), (std::vector<std::string> { "create", "enable(p-)", "output", "start(p-)" }));
    ASSERT_EQ(adm.addPlayoutTrack(high.track), 0);
    ASSERT_EQ(adm.addPlayoutTrack(high.track), 0);
    EXPECT_EQ(adm.playoutTrackCount(), 2u);
    EXPECT_TRUE(observer->take().empty());

    // Table: volume and enable of the tracks, and the amplitude each tone has in what was played.
    struct Case {
        const char* name;
        double lowVolume, highVolume;
        bool highEnabled;
        double lowAmplitude, highAmplitude;
    };
    const Case cases[] = {
        { "both at full volume", 1, 1, true, 0.4, 0.4 },
        { "one turned down, one up", 0.5, 1.5, true, 0.2, 0.6 },
        { "one muted by volume", 0, 1, true, 0, 0.4 },
        { "one disabled", 1, 1, false, 0.4, 0 },
    };
    for (const Case& c : cases) {
        low.track->source()->setVolume(c.lowVolume);
        high.track->source()->setVolume(c.highVolume);
        high.track->setEnabled(c.highEnabled);
        const auto tail = playedTail(adm, { &low, &high });
        ASSERT_EQ(tail.size(), 4800u) << c.name;
        // A sine of amplitude a has power a^2 / 2 (see tonePower).
        EXPECT_NEAR(std::sqrt(2 * tonePower(tail, 440, 48000)), c.lowAmplitude, 0.05) << c.name;
        EXPECT_NEAR(std::sqrt(2 * tonePower(tail, 1000, 48000)), c.highAmplitude, 0.05) << c.name;
    }
    high.track->setEnabled(true);

    // The render hook sees the mix on its way out and may change it.
    ConstantProcessor constant;
    constant.value = 0.25f;
    adm.audioProcessingModule().setRenderPreProcessingDelegate(
        std::shared_ptr<ConstantProcessor>(&constant, [](auto*) {}));
    feedWhilePlaying(adm, { &low, &high }, 0.2);
    adm.audioProcessingModule().setRenderPreProcessingDelegate(nullptr);
    EXPECT_EQ(constant.initializedRate, 48000);
    EXPECT_EQ(constant.initializedChannels, 2);
    EXPECT_GT(constant.processed, 0);

    // Removing the last track stops playout; a removed track is no longer fed into the mix.
    ASSERT_EQ(adm.removePlayoutTrack(low.track), 0);
    EXPECT_TRUE(adm.isPlaying());
    ASSERT_EQ(adm.removePlayoutTrack(high.track), 0);
    EXPECT_FALSE(adm.isPlaying());
    EXPECT_FALSE(adm.isEngineRunning());
    EXPECT_EQ(observer->take(), (std::vector<std::string> { "stop(p-)", "disable(p-)", "release" }));
    EXPECT_EQ(adm.playoutTrackCount(), 0u);
}

TEST(AudioDeviceModule, PlayoutAndRecordingShareTheEngine)
{
    AudioDeviceModule adm({});
    auto observer = std::make_shared<RecordingObserver>();
    adm.setObserver(observer);
    ToneTrack tone("tone", 440, 0.4);
    ASSERT_EQ(adm.initAndStartRecording(), 0);
    observer->take();

    // Adding a track restarts the running engine with playout on; removing it leaves recording on.
    ASSERT_EQ(adm.addPlayoutTrack(tone.track), 0);
    EXPECT_EQ(observer->take(), (std::vector<std::string> { "stop(-r)", "enable(pr)", "start(pr)" }));
    EXPECT_TRUE(adm.isRecording());
    EXPECT_NEAR(rms(playedTail(adm, { &tone })), 0.4 / std::sqrt(2.0), 0.05);
    ASSERT_EQ(adm.removePlayoutTrack(tone.track), 0);
    EXPECT_EQ(observer->take(), (std::vector<std::string> { "stop(pr)", "enable(-r)", "start(-r)" }));
    EXPECT_TRUE(adm.isRecording());
    EXPECT_FALSE(adm.isPlaying());

    // Output marked unavailable: a track is kept but nothing plays until the output comes back.
    ASSERT_EQ(adm.setEngineAvailability({ true, false }), 0);
    ASSERT_EQ(adm.addPlayoutTrack(tone.track), 0);
    EXPECT_FALSE(adm.isPlaying());
    ASSERT_EQ(adm.setEngineAvailability({ true, true }), 0);
    EXPECT_TRUE(adm.isPlaying());
    ASSERT_EQ(adm.removePlayoutTrack(tone.track), 0);
    EXPECT_FALSE(adm.isPlaying());
    ASSERT_EQ(adm.stopRecording(), 0);

    // A track the module still plays when it goes away is dropped with the module.
    auto kept = std::make_shared<ToneTrack>("kept", 440, 0.4);
    {
        AudioDeviceModule other({});
        ASSERT_EQ(other.addPlayoutTrack(kept->track), 0);
    }
    kept->push(20); // reaches no destroyed input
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

TEST(AudioDeviceModule, PulseAudioPlaysAReceivedTrackIntoTheSinkMonitor)
{
    PrivateSoundServer sound;
    if (!sound.start())
        GTEST_SKIP() << "pulseaudio could not start a private sound server here";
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
    auto monitor = std::make_shared<AudioSource>();
    Collector collector;
    monitor->addSink(&collector);
    adm.addRecordingSource(monitor);
    ASSERT_EQ(adm.initAndStartRecording(), 0);

    // A received 1 kHz track (stereo, as decoded) is played through pulsesink into the null sink.
    ToneTrack tone("remote", 1000, 0.4, 48000, 2);
    ASSERT_EQ(adm.addPlayoutTrack(tone.track), 0);
    ASSERT_TRUE(adm.isPlaying());
    double heard = 0, atTone = 0, offTone = 0;
    for (int round = 0; round < 20 && heard < 0.05; ++round) {
        feedWhilePlaying(adm, { &tone }, 0.2);
        heard = std::max(heard, collector.rmsAfter(1));
    }
    {
        std::lock_guard lock(collector.mutex);
        std::vector<float> last(collector.last.begin(), collector.last.end());
        for (auto& x : last)
            x /= 32768.0f;
        atTone = tonePower(last, 1000, 48000);
        offTone = tonePower(last, 2000, 48000);
    }
    EXPECT_GT(heard, 0.05);
    EXPECT_GT(atTone, 10 * offTone);
    EXPECT_GT(adm.playedFrames(), 0u);
    EXPECT_TRUE(adm.simPlayoutTail(480).empty()); // no record outside the sim

    ASSERT_EQ(adm.removePlayoutTrack(tone.track), 0);
    EXPECT_FALSE(adm.isPlaying());
    EXPECT_EQ(adm.stopRecording(), 0);
    EXPECT_FALSE(adm.isEngineRunning());
    monitor->removeSink(&collector);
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
