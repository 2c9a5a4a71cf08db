// The engine observer that mixes application audio (and a spare microphone player) into the
// microphone signal the client publishes.
#pragma once

#include "parlane/audio/audio_converter.h"
#include "parlane/audio/audio_engine_observer.h"
#include "parlane/audio/player_node_pool.h"
#include "platform/audio_buffer.h"
#include "webrtc/audio_device_module.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace parlane {

/// Attaches its player nodes to every engine the module makes, connects them to the input mixer
/// when the input is wired, and always passes each event on (returning the next link's status).
/// Thread-safe: all state is behind one lock.
class MixerEngineObserver : public LinkedAudioEngineObserver {
public:
    MixerEngineObserver();

    float outputVolume() const;
    void setOutputVolume(float volume);
    float appVolume() const { return appMixerNode_->outputVolume(); }
    void setAppVolume(float volume) { appMixerNode_->setOutputVolume(volume); }
    float micVolume() const { return micMixerNode_->outputVolume(); }
    void setMicVolume(float volume) { micMixerNode_->setOutputVolume(volume); }
    float soundPlayerVolume() const { return soundPlayerNodes_->mixerNode()->outputVolume(); }
    void setSoundPlayerVolume(float volume) { soundPlayerNodes_->mixerNode()->setOutputVolume(volume); }

    int engineDidCreate(Engine& engine) override;
    int engineWillStart(Engine& engine, bool isPlayoutEnabled, bool isRecordingEnabled) override;
    int engineDidStop(Engine& engine, bool isPlayoutEnabled, bool isRecordingEnabled) override;
    int engineWillRelease(Engine& engine) override;
    int engineWillConnectOutput(
        Engine& engine, const kovra::platform::AudioFormat& format, const Context& context) override;
    int engineWillConnectInput(Engine& engine, bool hasSource, const kovra::platform::AudioFormat& format,
        const Context& context) override;

    /// Feeds application audio (any non-interleaved PCM format; channels are averaged to mono or
    /// repeated to match the player) into the mix: converted and scheduled while the engine runs;
    /// logged and dropped otherwise.
    void capture(const kovra::platform::AudioPcmBuffer& appAudio);

    /// Sends a sound to the room through the published microphone (converted to the player format
    /// when it differs); nullptr, after a logged reason, when the microphone path is not connected,
    /// the engine is not running, the sound cannot be converted or every pool node is busy.
    std::shared_ptr<SoundPlayback> playSound(const kovra::platform::AudioPcmBuffer& buffer, bool loop);

    bool isInputConnected() const;
    std::optional<kovra::platform::AudioFormat> playerNodeFormat() const;
    const std::shared_ptr<kovra::webrtc::AudioPlayerNode>& appNode() const { return appNode_; }
    const std::shared_ptr<AudioPlayerNodePool>& soundPlayerNodes() const { return soundPlayerNodes_; }

private:
    struct Converter {
        kovra::platform::AudioFormat input;
        std::shared_ptr<AudioConverter> converter;
    };
    std::shared_ptr<AudioConverter> converter(const kovra::platform::AudioFormat& input);

    /// "appNode=…, appMixerNode=…, micNode=…, micMixerNode=…, soundPlayerMixerNode=…" (render limits).
    std::string renderLimits() const;
    const std::shared_ptr<kovra::webrtc::AudioPlayerNode> appNode_;
    const std::shared_ptr<kovra::webrtc::AudioPlayerNode> micNode_;
    // app -> appMixer and mic -> micMixer, each mixer into the engine's input mixer.
    const std::shared_ptr<kovra::webrtc::AudioMixerNode> appMixerNode_;
    const std::shared_ptr<kovra::webrtc::AudioMixerNode> micMixerNode_;
    const std::shared_ptr<AudioPlayerNodePool> soundPlayerNodes_;
    mutable std::mutex mutex_;
    std::weak_ptr<kovra::webrtc::AudioMixerNode> mainMixerNode_;
    float outputVolume_ = 1.0f;
    bool isInputConnected_ = false;
    std::vector<Converter> converters_;
    std::optional<kovra::platform::AudioFormat> playerNodeFormat_;
};

} // namespace parlane
