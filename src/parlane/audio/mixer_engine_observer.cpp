#include "parlane/audio/mixer_engine_observer.h"

#include "parlane/support/audio_buffer_conversion.h"
#include "parlane/support/logger.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace parlane {
namespace {

const char* kMixerEngineObserverLog = "MixerEngineObserver";
constexpr std::uint32_t kMixerOutputBufferCapacity = 10240;

const char* flag(bool value)
{
    return value ? "true" : "false";
}

} // namespace

MixerEngineObserver::MixerEngineObserver()
    : appNode_(std::make_shared<kovra::webrtc::AudioPlayerNode>())
    , micNode_(std::make_shared<kovra::webrtc::AudioPlayerNode>())
    , appMixerNode_(std::make_shared<kovra::webrtc::AudioMixerNode>())
    , micMixerNode_(std::make_shared<kovra::webrtc::AudioMixerNode>())
    , soundPlayerNodes_(AudioPlayerNodePool::create(10))
{
}

std::string MixerEngineObserver::renderLimits() const
{
    return "appNode=" + std::to_string(appNode_->maximumFramesToRender())
        + ", appMixerNode=" + std::to_string(appMixerNode_->maximumFramesToRender())
        + ", micNode=" + std::to_string(micNode_->maximumFramesToRender())
        + ", micMixerNode=" + std::to_string(micMixerNode_->maximumFramesToRender())
        + ", soundPlayerMixerNode=" + std::to_string(soundPlayerNodes_->mixerNode()->maximumFramesToRender());
}

float MixerEngineObserver::outputVolume() const
{
    std::lock_guard lock(mutex_);
    return outputVolume_;
}

void MixerEngineObserver::setOutputVolume(float volume)
{
    std::lock_guard lock(mutex_);
    if (auto mixer = mainMixerNode_.lock())
        mixer->setOutputVolume(volume);
    outputVolume_ = volume;
}

int MixerEngineObserver::engineDidCreate(Engine& engine)
{
    PARLANE_LOG_DEBUG(kMixerEngineObserverLog,
        std::string("isManualRenderingMode: ") + flag(engine.isManualRenderingMode()));
    // Every node renders as many frames per call as the engine's output asks for.
    const std::uint32_t limit = engine.maximumFramesToRender();
    PARLANE_LOG_DEBUG(kMixerEngineObserverLog, "maximumFramesToRender before: " + renderLimits());
    for (const auto& node : { appNode_, micNode_ })
        node->setMaximumFramesToRender(limit);
    for (const auto& mixer : { appMixerNode_, micMixerNode_ })
        mixer->setMaximumFramesToRender(limit);
    soundPlayerNodes_->setMaximumFramesToRender(limit);
    PARLANE_LOG_DEBUG(kMixerEngineObserverLog,
        "maximumFramesToRender setting to " + std::to_string(limit) + ": " + renderLimits());
    engine.attach(appNode_);
    engine.attach(micNode_);
    soundPlayerNodes_->attach(engine);
    return AudioEngineObserver::engineDidCreate(engine);
}

int MixerEngineObserver::engineWillConnectOutput(
    Engine& engine, const kovra::platform::AudioFormat& format, const Context& context)
{
    PARLANE_LOG_DEBUG(kMixerEngineObserverLog,
        std::string("isManualRenderingMode: ") + flag(engine.isManualRenderingMode()));
    float volume = 1.0f;
    {
        std::lock_guard lock(mutex_);
        mainMixerNode_ = engine.mainMixerNode();
        volume = outputVolume_;
    }
    engine.mainMixerNode()->setOutputVolume(volume);
    return AudioEngineObserver::engineWillConnectOutput(engine, format, context);
}

int MixerEngineObserver::engineWillConnectInput(
    Engine& engine, bool hasSource, const kovra::platform::AudioFormat& format, const Context& context)
{
    PARLANE_LOG_DEBUG(kMixerEngineObserverLog,
        std::string("isManualRenderingMode: ") + flag(engine.isManualRenderingMode()));
    std::shared_ptr<kovra::webrtc::AudioMixerNode> mixer;
    if (engine.isManualRenderingMode()) {
        mixer = engine.mainMixerNode();
    } else if (auto found = context.find(kovra::webrtc::kAudioEngineInputMixerNodeKey);
               found != context.end()) {
        if (auto* node = std::any_cast<std::shared_ptr<kovra::webrtc::AudioMixerNode>>(&found->second))
            mixer = *node;
    }
    if (!mixer)
        return AudioEngineObserver::engineWillConnectInput(engine, hasSource, format, context);

    kovra::platform::AudioFormat player = format;
    player.commonFormat = kovra::platform::AudioCommonFormat::pcmFloat32;
    if (!player.isValid()) {
        PARLANE_LOG_ERROR(kMixerEngineObserverLog, "Failed to create player node format");
        return AudioEngineObserver::engineWillConnectInput(engine, hasSource, format, context);
    }
    PARLANE_LOG_DEBUG(kMixerEngineObserverLog, "Connecting app -> appMixer -> mainMixer");
    appMixerNode_->connect(appNode_);
    mixer->connect(appMixerNode_);
    if (hasSource)
        PARLANE_LOG_DEBUG(kMixerEngineObserverLog, "Connecting src (device) to micMixer -> mainMixer");
    PARLANE_LOG_DEBUG(kMixerEngineObserverLog, "Connecting micAudio (player) to micMixer -> mainMixer");
    micMixerNode_->connect(micNode_);
    mixer->connect(micMixerNode_);
    PARLANE_LOG_DEBUG(kMixerEngineObserverLog, "Connecting soundPlayerNodes -> mainMixer");
    soundPlayerNodes_->connect(mixer);
    {
        std::lock_guard lock(mutex_);
        if (playerNodeFormat_ && !(*playerNodeFormat_ == format))
            converters_.clear();
        playerNodeFormat_ = player;
        isInputConnected_ = true;
    }
    return AudioEngineObserver::engineWillConnectInput(engine, hasSource, format, context);
}

int MixerEngineObserver::engineWillStart(Engine& engine, bool playout, bool recording)
{
    PARLANE_LOG_DEBUG(kMixerEngineObserverLog,
        std::string("isPlayoutEnabled: ") + flag(playout) + ", isRecordingEnabled: " + flag(recording));
    micNode_->reset();
    appNode_->reset();
    soundPlayerNodes_->reset();
    return AudioEngineObserver::engineWillStart(engine, playout, recording);
}

int MixerEngineObserver::engineDidStop(Engine& engine, bool playout, bool recording)
{
    PARLANE_LOG_DEBUG(kMixerEngineObserverLog,
        std::string("isPlayoutEnabled: ") + flag(playout) + ", isRecordingEnabled: " + flag(recording));
    const int status = AudioEngineObserver::engineDidStop(engine, playout, recording);
    micNode_->stop();
    appNode_->stop();
    return status;
}

int MixerEngineObserver::engineWillRelease(Engine& engine)
{
    PARLANE_LOG_DEBUG(kMixerEngineObserverLog,
        std::string("isManualRenderingMode: ") + flag(engine.isManualRenderingMode()));
    const int status = AudioEngineObserver::engineWillRelease(engine);
    engine.detach(appNode_);
    engine.detach(micNode_);
    for (const auto& mixer : { appMixerNode_, micMixerNode_ })
        engine.mainMixerNode()->disconnect(mixer);
    soundPlayerNodes_->detach(engine);
    return status;
}

std::shared_ptr<AudioConverter> MixerEngineObserver::converter(const kovra::platform::AudioFormat& input)
{
    // Inside the state lock.
    if (!playerNodeFormat_)
        return nullptr;
    for (auto entry = converters_.begin(); entry != converters_.end(); ++entry)
        if (entry->input == input)
            return entry->converter;
    std::shared_ptr<AudioConverter> made
        = AudioConverter::create(input, *playerNodeFormat_, kMixerOutputBufferCapacity);
    if (made)
        converters_.push_back({ input, made });
    return made;
}

void MixerEngineObserver::capture(const kovra::platform::AudioPcmBuffer& appAudio)
{
    std::shared_ptr<kovra::platform::AudioPcmBuffer> output;
    bool connected = false;
    bool gotConverter = false;
    {
        // The cached converter runs one conversion at a time: under the lock.
        std::lock_guard lock(mutex_);
        if (auto conv = converter(appAudio.format())) {
            gotConverter = true;
            output = conv->convert(appAudio);
        }
        connected = isInputConnected_;
    }
    if (!gotConverter) {
        PARLANE_LOG_WARNING(kMixerEngineObserverLog,
            "Failed to get converter for input buffer format: " + appAudio.format().describe());
        return;
    }
    if (!output)
        return;
    auto engine = appNode_->engine();
    if (!connected || !engine || !engine->isRunning()) {
        PARLANE_LOG_WARNING(kMixerEngineObserverLog, "Engine is not running");
        return;
    }
    appNode_->schedule(*output);
    if (!appNode_->isPlaying() && engine->isRunning())
        appNode_->play();
}

std::shared_ptr<SoundPlayback> MixerEngineObserver::playSound(
    const kovra::platform::AudioPcmBuffer& buffer, bool loop)
{
    bool connected = false;
    std::optional<kovra::platform::AudioFormat> player;
    {
        std::lock_guard lock(mutex_);
        connected = isInputConnected_;
        player = playerNodeFormat_;
    }
    if (!connected) {
        PARLANE_LOG_WARNING(kMixerEngineObserverLog,
            "Remote sound playback skipped because the microphone is not published. Publish the microphone "
            "to "
            "send SoundPlayer audio to remote participants.");
        return nullptr;
    }
    auto engine = soundPlayerNodes_->engine();
    if (!player || !engine || !engine->isRunning()) {
        PARLANE_LOG_WARNING(kMixerEngineObserverLog,
            "Remote sound playback skipped because the remote sound path is temporarily unavailable.");
        return nullptr;
    }
    std::shared_ptr<kovra::platform::AudioPcmBuffer> converted;
    const kovra::platform::AudioPcmBuffer* toPlay = &buffer;
    if (!(buffer.format() == *player)) {
        // A fresh converter per sound, sized from the rate ratio (sounds are not cached).
        auto conv = AudioConverter::create(buffer.format(), *player,
            AudioConverter::frameCapacity(buffer.format(), *player, buffer.frameLength()));
        if (conv)
            converted = conv->convert(buffer);
        if (!converted) {
            PARLANE_LOG_DEBUG(kMixerEngineObserverLog,
                "Failed to create converter for sound buffer, skipping remote sound playback");
            return nullptr;
        }
        toPlay = converted.get();
    }
    try {
        return soundPlayerNodes_->play(*toPlay, loop);
    } catch (const std::exception& error) {
        PARLANE_LOG_DEBUG(
            kMixerEngineObserverLog, std::string("Failed to play sound remotely: ") + error.what());
        return nullptr;
    }
}

bool MixerEngineObserver::isInputConnected() const
{
    std::lock_guard lock(mutex_);
    return isInputConnected_;
}

std::optional<kovra::platform::AudioFormat> MixerEngineObserver::playerNodeFormat() const
{
    std::lock_guard lock(mutex_);
    return playerNodeFormat_;
}

} // namespace parlane
