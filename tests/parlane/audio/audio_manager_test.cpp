// The audio manager over a simulated device module: result codes, processing hooks and renderers,
// the engine-observer chain, and the mixer's application audio.
#include "parlane/audio/audio_manager.h"
#include "parlane/codec/rtc.h"
#include "parlane/support/parlane_error.h"
#include "support/async_wait.h"
#include "webrtc/runtime.h"

#include <QtGlobal>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

using namespace parlane;
using kovra::platform::AudioPcmBuffer;

namespace {

const bool kSimulatedAudio = (qputenv("KOVRA_AUDIO_BACKEND", "sim"), true);

std::shared_ptr<AudioManager> makeManager()
{
    return AudioManager::create(
        std::make_shared<kovra::webrtc::AudioDeviceModule>(kovra::webrtc::AudioDeviceModule::Options {}));
}

class Renderer : public AudioRenderer {
public:
    void render(const AudioPcmBuffer& buffer) override
    {
        if (buffer.format().commonFormat == kovra::platform::AudioCommonFormat::pcmFloat32
            && buffer.frameLength() > 0)
            lastFirstSample = buffer.floatChannelData(0)[0];
        ++buffers;
    }
    std::atomic<int> buffers { 0 };
    std::atomic<float> lastFirstSample { -1 };
};

class Processor : public AudioCustomProcessingDelegate {
public:
    explicit Processor(std::optional<std::string> name = std::nullopt)
        : name_(std::move(name))
    {
    }
    std::optional<std::string> audioProcessingName() const override { return name_; }
    void audioProcessingInitialize(int64_t, int64_t) override { ++initialized; }
    void audioProcessingProcess(AudioPcmBuffer& buffer) override
    {
        for (uint32_t c = 0; c < buffer.arrayCount(); ++c)
            std::fill_n(buffer.floatChannelData(c), buffer.frameLength(), 0.125f);
        ++processed;
    }
    void audioProcessingRelease() override { }
    std::atomic<int> initialized { 0 }, processed { 0 };

private:
    std::optional<std::string> name_;
};

} // namespace

TEST(AudioManager, CheckAdmResultTable)
{
    struct Case {
        int code;
        std::optional<ParlaneErrorType> type;
        std::string message;
    };
    const Case cases[] = {
        { 0, std::nullopt, "" },
        { -4100, ParlaneErrorType::audioSession, "Failed to configure audio session" },
        { -9000, ParlaneErrorType::deviceAccessDenied, "Microphone permission is not granted" },
        { -9001, ParlaneErrorType::audioSession, "Audio session category does not support recording" },
        { 1, ParlaneErrorType::audioEngine, "Audio engine returned error code: 1" },
        { -1, ParlaneErrorType::audioEngine, "Audio engine returned error code: -1" },
    };
    for (const Case& c : cases) {
        try {
            AudioManager::checkAdmResult(c.code);
            EXPECT_FALSE(c.type) << c.code;
        } catch (const ParlaneError& error) {
            ASSERT_TRUE(c.type) << c.code;
            EXPECT_EQ(error.type(), *c.type) << c.code;
            EXPECT_EQ(error.message().value_or(""), c.message);
        }
    }
}

TEST(AudioManager, SharedInstanceAndModuleTypeAndSettings)
{
    EXPECT_EQ(&AudioManager::shared(), &AudioManager::shared());
    AudioManager::prepare();
    EXPECT_EQ(AudioManager::sharedPointer().get(), &AudioManager::shared());
    // The module type may change until the peer-connection factory is built, not after.
    AudioManager::set(AudioDeviceModuleType::audioEngine);
    kovra::webrtc::initialize();
    ASSERT_TRUE(RTC::peerConnectionFactory());
    try {
        AudioManager::set(AudioDeviceModuleType::platformDefault);
        ADD_FAILURE() << "type changed after the peer-connection factory was built";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::invalidState);
        EXPECT_EQ(error.message().value_or(""),
            "Cannot set this property after the peer connection has been initialized");
    }
    EXPECT_EQ(AudioManager::audioDeviceModuleType(), AudioDeviceModuleType::audioEngine);

    auto manager = makeManager();
    try {
        manager->set(MicrophoneMuteMode::unknown);
        ADD_FAILURE() << "unknown mute mode accepted";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.message().value_or(""), "Unsupported mute mode specified");
    }
    EXPECT_EQ(manager->microphoneMuteMode(), MicrophoneMuteMode::voiceProcessing);
    manager->setLegacyMuteMode(true);
    EXPECT_TRUE(manager->isLegacyMuteMode());
    EXPECT_EQ(manager->microphoneMuteMode(), MicrophoneMuteMode::restart);
    manager->audioDeviceModule()->setDuckingLevel(9);
    EXPECT_EQ(manager->duckingLevel(), AudioDuckingLevel::defaultLevel);
    manager->setDuckingLevel(AudioDuckingLevel::max);
    EXPECT_EQ(manager->duckingLevel(), AudioDuckingLevel::max);
    manager->setVoiceProcessingBypassed(true);
    EXPECT_TRUE(manager->isVoiceProcessingBypassed());

    auto handle = manager->acquireSessionRequirement(SessionRequirement::playbackAndRecording());
    handle->release();
    handle->release();
    int releases = 0;
    {
        SessionRequirementHandle owned([&] { ++releases; });
        owned.release();
    }
    EXPECT_EQ(releases, 1); // once, not again when it goes away
}

TEST(AudioManager, ProcessingAdapterAttachesExactlyWhileItHasWork)
{
    std::vector<std::string> calls;
    auto adapter = std::make_shared<AudioCustomProcessingDelegateAdapter>(
        "capturePost", [&](std::shared_ptr<kovra::webrtc::AudioCustomProcessing> hook) {
            calls.push_back(hook ? "attach" : "detach");
        });
    auto first = std::make_shared<Renderer>(), second = std::make_shared<Renderer>();
    auto processor = std::make_shared<Processor>();
    struct Step {
        const char* name;
        std::function<void()> action;
        std::vector<std::string> expected;
        bool attached;
    };
    const Step steps[] = {
        { "first renderer attaches", [&] { adapter->add(first); }, { "attach" }, true },
        { "second renderer changes nothing", [&] { adapter->add(second); }, {}, true },
        { "a first processor over renderers calls nothing", [&] { adapter->set(processor, nullptr); }, {},
            true },
        { "the same processor again detaches and attaches", [&] { adapter->set(processor, processor); },
            { "detach", "attach" }, true },
        { "clearing it with renderers left re-attaches", [&] { adapter->set(nullptr, processor); },
            { "detach", "attach" }, true },
        { "removing one renderer keeps it", [&] { adapter->remove(first); }, {}, true },
        { "removing the last detaches", [&] { adapter->remove(second); }, { "detach" }, false },
        { "a processor alone attaches", [&] { adapter->set(processor, nullptr); }, { "attach" }, true },
        { "clearing it alone detaches", [&] { adapter->set(nullptr, processor); }, { "detach" }, false },
    };
    for (const Step& step : steps) {
        calls.clear();
        step.action();
        EXPECT_EQ(calls, step.expected) << step.name;
        EXPECT_EQ(adapter->isAttached(), step.attached) << step.name;
    }
    EXPECT_FALSE(isKrispProcessor(processor.get()));
    Processor krisp(kParlaneKrispAudioProcessorName);
    EXPECT_TRUE(isKrispProcessor(&krisp));
}

TEST(AudioManager, RenderersSeeTheMicrophoneAfterTheCaptureProcessorAndTheSubjectFollows)
{
    auto manager = makeManager();
    std::vector<std::shared_ptr<AudioCustomProcessingDelegate>> published;
    manager->capturePostProcessingDelegateSubject().subscribe(
        [&](const std::shared_ptr<AudioCustomProcessingDelegate>& d) { published.push_back(d); });
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0], nullptr);

    auto renderer = std::make_shared<Renderer>();
    manager->add(renderer);
    EXPECT_TRUE(manager->capturePostProcessingDelegateAdapter().isAttached());
    EXPECT_EQ(manager->audioDeviceModule()->audioProcessingModule().capturePostProcessingDelegate().get(),
        static_cast<kovra::webrtc::AudioCustomProcessing*>(&manager->capturePostProcessingDelegateAdapter()));
    manager->startLocalRecording();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return renderer->buffers >= 3; }, std::chrono::seconds(10)));
    EXPECT_NE(renderer->lastFirstSample, 0.125f);

    auto processor = std::make_shared<Processor>();
    manager->setCapturePostProcessingDelegate(processor);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[1], processor);
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return processor->processed >= 3 && renderer->lastFirstSample == 0.125f; },
        std::chrono::seconds(10)));
    EXPECT_EQ(processor->initialized, 1);

    manager->setCapturePostProcessingDelegate(nullptr);
    EXPECT_EQ(published.back(), nullptr);
    manager->remove(renderer);
    EXPECT_FALSE(manager->capturePostProcessingDelegateAdapter().isAttached());
    EXPECT_EQ(manager->audioDeviceModule()->audioProcessingModule().capturePostProcessingDelegate(), nullptr);
    manager->stopLocalRecording();
    EXPECT_FALSE(manager->isEngineRunning());
}

namespace {

class Link : public LinkedAudioEngineObserver {
public:
    explicit Link(std::vector<std::string>& log, std::string name, int own = -1)
        : log_(log)
        , name_(std::move(name))
        , own_(own)
    {
    }
    int engineWillStart(Engine& engine, bool p, bool r) override
    {
        log_.push_back(name_);
        if (own_ >= 0)
            return own_; // stops the event here
        return AudioEngineObserver::engineWillStart(engine, p, r);
    }

private:
    std::vector<std::string>& log_;
    std::string name_;
    int own_;
};

} // namespace

TEST(AudioManager, EngineObserverChainIsLinkedAtEveryEvent)
{
    auto module
        = std::make_shared<kovra::webrtc::AudioDeviceModule>(kovra::webrtc::AudioDeviceModule::Options {});
    auto manager = AudioManager::create(module);
    std::vector<std::string> log;
    auto a = std::make_shared<Link>(log, "A"), b = std::make_shared<Link>(log, "B");
    auto c = std::make_shared<Link>(log, "C", 5);
    auto stray = std::make_shared<Link>(log, "stray");
    c->setNext(stray);

    // The default list is the mixer alone: recording starts with status 0.
    EXPECT_EQ(manager->buildEngineObserverChain(), manager->mixer());
    manager->set({ a, b, c });
    EXPECT_EQ(module->initAndStartRecording(), 5); // C answers 5 without asking its next
    EXPECT_EQ(log, (std::vector<std::string> { "A", "B", "C" }));
    EXPECT_EQ(a->next(), b);
    EXPECT_EQ(b->next(), c);
    EXPECT_EQ(c->next(), stray); // the last link is left as it was

    manager->set({ a });
    log.clear();
    EXPECT_EQ(module->initAndStartRecording(), 5);
    EXPECT_EQ(a->next(), b); // A is last now and not touched
    manager->set(std::vector<std::shared_ptr<AudioEngineObserver>> {});
    EXPECT_EQ(manager->buildEngineObserverChain(), nullptr);
    EXPECT_EQ(module->initAndStartRecording(), 0);
    module->stopRecording();

    // Without a manager the adapter answers 0 and calls nobody; speech events map 0 to started.
    std::vector<SpeechActivityEvent> speech;
    manager->setOnMutedSpeechActivity([&](AudioManager&, SpeechActivityEvent e) { speech.push_back(e); });
    AudioDeviceModuleDelegateAdapter adapter;
    adapter.setAudioManager(manager);
    adapter.didReceiveSpeechActivityEvent(0);
    adapter.didReceiveSpeechActivityEvent(1);
    adapter.didReceiveSpeechActivityEvent(7);
    adapter.didUpdateDevices(); // no callback set: nothing
    EXPECT_EQ(speech,
        (std::vector<SpeechActivityEvent> {
            SpeechActivityEvent::started, SpeechActivityEvent::ended, SpeechActivityEvent::ended }));
    manager->set({ a, b, c });
    adapter.setAudioManager({});
    log.clear();
    auto engine = std::make_shared<kovra::webrtc::AudioEngine>();
    EXPECT_EQ(adapter.willStartEngine(*engine, false, true), 0);
    EXPECT_TRUE(log.empty());
}

namespace {

class MeanSink : public kovra::webrtc::AudioSink {
public:
    void onData(const int16_t* samples, int frames, int, int channels) override
    {
        double sum = 0;
        for (int i = 0; i < frames * channels; ++i)
            sum += samples[i] / 32767.0;
        lastMean = frames > 0 ? sum / (frames * channels) : 0;
        ++buffers;
    }
    std::atomic<double> lastMean { -1 };
    std::atomic<int> buffers { 0 };
};

std::shared_ptr<AudioPcmBuffer> appAudio(float value)
{
    kovra::platform::AudioFormat format; // float32, non-interleaved
    format.sampleRate = 24000;
    format.channelCount = 1;
    auto buffer = AudioPcmBuffer::create(format, 240);
    buffer->setFrameLength(240);
    std::fill_n(buffer->floatChannelData(0), 240, value);
    return buffer;
}

} // namespace

TEST(AudioManager, MixerPlaysApplicationAudioIntoTheMicrophoneOnlyWhileTheEngineRuns)
{
    auto manager = makeManager();
    auto mixer = manager->mixer();
    // Before any input connection there is no player format: dropped.
    mixer->capture(*appAudio(0.25f));
    EXPECT_FALSE(mixer->playerNodeFormat());
    EXPECT_EQ(mixer->appNode()->queuedFrames(), 0u);

    auto source = std::make_shared<kovra::webrtc::AudioSource>();
    MeanSink sink;
    source->addSink(&sink);
    manager->audioDeviceModule()->addRecordingSource(source);
    manager->setMicrophoneMuted(true); // only the application audio is heard
    manager->startLocalRecording();
    EXPECT_TRUE(mixer->isInputConnected());
    ASSERT_TRUE(mixer->playerNodeFormat());
    EXPECT_EQ(mixer->playerNodeFormat()->sampleRate, 48000);

    // 24 kHz app audio is converted to the 48 kHz mix; feed it as it is consumed (bounded).
    bool heard = false;
    for (int round = 0; round < 300 && !heard; ++round) {
        if (mixer->appNode()->queuedFrames() < 4800)
            mixer->capture(*appAudio(0.25f));
        heard = kovra::test::pumpUntil(
            [&] { return std::abs(sink.lastMean - 0.25) < 0.02; }, std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(heard);

    manager->stopLocalRecording();
    mixer->capture(*appAudio(0.25f)); // "Engine is not running": dropped
    EXPECT_EQ(mixer->appNode()->queuedFrames(), 0u);
    EXPECT_EQ(mixer->appNode()->engine(), nullptr);
    source->removeSink(&sink);
}

TEST(AudioManager, MixerSendsSoundsIntoTheMicrophoneThroughItsPool)
{
    auto manager = makeManager();
    auto mixer = manager->mixer();
    // Never connected: refused ("microphone is not published").
    EXPECT_EQ(mixer->playSound(*appAudio(0.5f), false), nullptr);

    auto source = std::make_shared<kovra::webrtc::AudioSource>();
    MeanSink sink;
    source->addSink(&sink);
    manager->audioDeviceModule()->addRecordingSource(source);
    manager->setMicrophoneMuted(true); // only the sound is heard
    manager->startLocalRecording();
    ASSERT_TRUE(mixer->isInputConnected());

    // A looping 24 kHz sound is converted and heard at the pool mixer's volume.
    mixer->setSoundPlayerVolume(0.5f);
    auto loop = mixer->playSound(*appAudio(0.5f), true);
    ASSERT_NE(loop, nullptr);
    EXPECT_TRUE(kovra::test::pumpUntil(
        [&] { return std::abs(sink.lastMean - 0.25) < 0.02; }, std::chrono::seconds(5)));

    // Nine more fill the pool; the eleventh finds no free node.
    std::vector<std::shared_ptr<SoundPlayback>> more;
    for (int i = 0; i < 9; ++i)
        more.push_back(mixer->playSound(*appAudio(0.0f), true));
    for (const auto& playback : more)
        EXPECT_NE(playback, nullptr);
    EXPECT_EQ(mixer->playSound(*appAudio(0.5f), false), nullptr);

    // Stopping the loop silences it and frees its node for a new sound.
    loop->stop();
    EXPECT_TRUE(
        kovra::test::pumpUntil([&] { return std::abs(sink.lastMean) < 0.01; }, std::chrono::seconds(5)));
    EXPECT_NE(mixer->playSound(*appAudio(0.0f), false), nullptr);

    // After the engine is released: refused ("temporarily unavailable").
    manager->stopLocalRecording();
    EXPECT_EQ(mixer->playSound(*appAudio(0.5f), false), nullptr);
    source->removeSink(&sink);
}
