// Sounds prepared once from WAV files and played on demand: on this computer through the player's
// own engine, into the room through the published microphone, or both.
#pragma once

#include "parlane/audio/player_node_pool.h"
#include "platform/audio_buffer.h"

#include <QUrl>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {
class AudioOutput;
}

namespace parlane {

class AudioManager;
class SerialQueue;
class SessionRequirementHandle;

struct SoundPlaybackOptions {
    enum class Mode : std::uint8_t { concurrent, replace };
    enum class Destination : std::uint8_t { local, remote, localAndRemote };
    Mode mode;
    bool loop;
    Destination destination;
};
using SoundDestination = SoundPlaybackOptions::Destination;

/// A prepared sound of the shared player; its operations forward to SoundPlayer::shared().
struct SoundHandle {
    QUuid id;
    bool operator==(const SoundHandle& other) const { return id == other.id; }
    void play(SoundPlaybackOptions options) const;
    void stop(SoundDestination destination) const;
    void release() const;
    bool isPrepared() const;
    bool isPlaying(SoundDestination destination) const;
};

/// Every operation runs on the player's serial executor ("SoundPlayerActor") and returns when it
/// has; errors are ParlaneError values. Safe to call from any thread but the executor's own.
class SoundPlayer {
public:
    /// `output`: this computer's output (nullptr: local plays fail with the output's error);
    /// `manager`: where remote sounds go (its mixer); nullptr: the shared audio manager.
    SoundPlayer(std::size_t poolSize, std::shared_ptr<kovra::platform::AudioOutput> output,
        std::shared_ptr<AudioManager> manager = nullptr);
    ~SoundPlayer();
    SoundPlayer(const SoundPlayer&) = delete;
    SoundPlayer& operator=(const SoundPlayer&) = delete;

    /// Pool of 10 on the default sound server's default sink.
    static SoundPlayer& shared();

    /// Decodes a WAV file whole; a name replaces the earlier sound of that name.
    SoundHandle prepare(const QUrl& fileUrl, const std::optional<std::string>& name = std::nullopt);
    void play(const SoundHandle& sound, SoundPlaybackOptions options);
    void stop(const SoundHandle& sound, SoundDestination destination);
    bool isPlaying(const SoundHandle& sound, SoundDestination destination);
    bool isPrepared(const QUuid& id);
    void releaseSound(const QUuid& id);
    std::optional<SoundHandle> sound(const std::string& name);
    void stopAll(SoundDestination destination);

    /// What the output's change notice does (also called by tests): local plays are cut, cached
    /// conversions dropped, and the next use rebuilds the engine.
    void outputConfigurationChanged();

    /// For diagnostics and tests.
    const std::shared_ptr<AudioPlayerNodePool>& playerNodePool() const { return m_pool; }
    bool isEngineRunning() const;

private:
    struct Sound;
    struct LocalEngineState {
        std::optional<kovra::platform::AudioFormat> connectedOutputFormat, playerNodeFormat;
        bool needsReconnect = false;
    };
    template <typename F> auto onActor(F&& work);
    void outputConfigurationChangedOnActor();
    kovra::platform::AudioFormat startEngineIfNeeded();
    void reconnectEngine(
        const kovra::platform::AudioFormat& output, const kovra::platform::AudioFormat& player);
    void stopSound(Sound& sound, SoundDestination destination);
    void releaseOnActor(const QUuid& id);
    std::shared_ptr<kovra::platform::AudioPcmBuffer> localBuffer(
        Sound& sound, const kovra::platform::AudioFormat& format);
    std::shared_ptr<AudioManager> manager() const;

    const std::shared_ptr<SerialQueue> m_actor;
    const std::shared_ptr<kovra::platform::AudioOutput> m_output;
    const std::shared_ptr<AudioManager> m_manager;
    const std::shared_ptr<kovra::webrtc::AudioEngine> m_engine;
    const std::shared_ptr<AudioPlayerNodePool> m_pool;
    std::shared_ptr<bool> m_alive; // the change handler holds it weakly
    // On the actor only.
    std::map<QUuid, std::shared_ptr<Sound>> m_sounds;
    std::map<std::string, QUuid> m_soundIdsByName;
    LocalEngineState m_state;
};

} // namespace parlane
