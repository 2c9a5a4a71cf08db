// Sounds prepared once from audio files (WAV by our own reader, any other format the system's
// decoders read) and played on demand: on this computer through the player's own engine, into the
// room through the published microphone, or both.
#pragma once

#include "parlane/audio/player_node_pool.h"
#include "platform/audio_buffer.h"

#include <QUrl>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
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
    QCoro::Task<void> play(SoundPlaybackOptions options) const;
    QCoro::Task<void> stop(SoundDestination destination) const;
    QCoro::Task<void> release() const;
    QCoro::Task<bool> isPrepared() const;
    bool isPlaying(SoundDestination destination) const;
};

/// Every operation runs on the player's serial executor ("SoundPlayerActor"); the async ones
/// suspend their caller until it has run there, never blocking the caller's thread (call them
/// from a thread with an event loop). Errors are ParlaneError values.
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

    /// Decodes an audio file whole (off the caller's thread); a name replaces the earlier sound of
    /// that name.
    QCoro::Task<SoundHandle> prepare(QUrl fileUrl, std::optional<std::string> name = std::nullopt);
    QCoro::Task<void> play(SoundHandle sound, SoundPlaybackOptions options);
    QCoro::Task<void> stop(SoundHandle sound, SoundDestination destination);
    QCoro::Task<bool> isPrepared(QUuid id);
    QCoro::Task<void> releaseSound(QUuid id);
    QCoro::Task<void> stopAll(SoundDestination destination);
    /// Short reads of the player's state (they wait only for the step running on the executor).
    bool isPlaying(const SoundHandle& sound, SoundDestination destination);
    std::optional<SoundHandle> sound(const std::string& name);

    /// What the output's change notice does (also called by tests): local plays are cut, cached
    /// conversions dropped, and the next use rebuilds the engine.
    void outputConfigurationChanged();

    /// For diagnostics and tests.
    const std::shared_ptr<AudioPlayerNodePool>& playerNodePool() const { return m_pool; }
    bool isEngineRunning() const;

private:
    struct PreparedSound;
    struct LocalEngineState {
        std::optional<kovra::platform::AudioFormat> connectedOutputFormat, playerNodeFormat;
        bool needsReconnect = false;
    };
    template <typename F> auto onActor(F&& work);
    template <typename F> auto onActorAsync(F work) -> QCoro::Task<std::invoke_result_t<F>>;
    void outputConfigurationChangedOnActor();
    kovra::platform::AudioFormat startEngineIfNeeded();
    void reconnectEngine(
        const kovra::platform::AudioFormat& output, const kovra::platform::AudioFormat& player);
    void stopSound(PreparedSound& sound, SoundDestination destination);
    void releaseOnActor(const QUuid& id);
    std::shared_ptr<kovra::platform::AudioPcmBuffer> localBuffer(
        PreparedSound& sound, const kovra::platform::AudioFormat& format);
    std::shared_ptr<AudioManager> manager() const;

    const std::shared_ptr<SerialQueue> m_actor;
    const std::shared_ptr<SerialQueue> m_decoder;
    const std::shared_ptr<kovra::platform::AudioOutput> m_output;
    const std::shared_ptr<AudioManager> m_manager;
    const std::shared_ptr<kovra::webrtc::AudioEngine> m_engine;
    const std::shared_ptr<AudioPlayerNodePool> m_pool;
    std::shared_ptr<bool> m_alive; // the change handler holds it weakly
    // On the actor only.
    std::map<QUuid, std::shared_ptr<PreparedSound>> m_sounds;
    std::map<std::string, QUuid> m_soundIdsByName;
    LocalEngineState m_state;
};

} // namespace parlane
