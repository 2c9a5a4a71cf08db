// AudioManager: the client's one owner of everything audio that is not a track. It fronts the
// audio device module (devices, recording, voice processing, mute), holds the engine-observer chain
// with its mixer, and the two custom processing hooks with the renderers that watch them. Reads and
// writes of settings go straight to the module. One shared instance per process; tests make their
// own over a module of their choosing.
#pragma once

#include "parlane/audio/audio_custom_processing.h"
#include "parlane/audio/audio_engine_observer.h"
#include "parlane/audio/mixer_engine_observer.h"
#include "parlane/types/audio_types.h"
#include "parlane/types/connection_state.h"
#include "platform/audio_devices.h"
#include "webrtc/audio_device_module.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace parlane {

enum class MicrophoneMuteMode { voiceProcessing, restart, inputMixer, unknown };
enum class AudioDeviceModuleType { audioEngine, platformDefault };

/// Which parts of the audio session a feature needs, as flags in one byte.
struct SessionRequirement {
    std::uint8_t rawValue = 0;
    static constexpr std::uint8_t playout = 1, recording = 2;
    static SessionRequirement none() { return { 0 }; }
    static SessionRequirement playbackOnly() { return { 1 }; }
    static SessionRequirement recordingOnly() { return { 2 }; }
    static SessionRequirement playbackAndRecording() { return { 3 }; }
    static SessionRequirement make(bool isPlayoutEnabled, bool isRecordingEnabled)
    {
        return { std::uint8_t((isPlayoutEnabled ? 1 : 0) | (isRecordingEnabled ? 2 : 0)) };
    }
    bool isPlayoutEnabled() const { return rawValue & playout; }
    bool isRecordingEnabled() const { return rawValue & recording; }
    bool operator==(const SessionRequirement&) const = default;
};

/// Releases what a session requirement holds, at most once (release() or destruction).
class SessionRequirementHandle {
public:
    explicit SessionRequirementHandle(std::function<void()> releaseImpl = {});
    ~SessionRequirementHandle();
    /// Runs the release action once; its failure is passed on.
    void release();

private:
    std::mutex mutex_;
    std::function<void()> releaseImpl_;
};

/// A current value and its subscribers: a subscriber gets the value at once and every later one.
template <typename T> class CurrentValueSubject {
public:
    using Subscriber = std::function<void(const T&)>;
    explicit CurrentValueSubject(T value)
        : value_(std::move(value))
    {
    }
    T value() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }
    /// Returns a key for unsubscribe().
    int subscribe(Subscriber subscriber)
    {
        T current;
        int key;
        {
            std::lock_guard lock(mutex_);
            key = ++lastKey_;
            subscribers_[key] = subscriber;
            current = value_;
        }
        subscriber(current);
        return key;
    }
    void unsubscribe(int key)
    {
        std::lock_guard lock(mutex_);
        subscribers_.erase(key);
    }
    void send(T value)
    {
        std::vector<Subscriber> subscribers;
        {
            std::lock_guard lock(mutex_);
            value_ = value;
            for (auto& [key, s] : subscribers_)
                subscribers.push_back(s);
        }
        for (auto& s : subscribers)
            s(value);
    }

private:
    mutable std::mutex mutex_;
    T value_;
    int lastKey_ = 0;
    std::map<int, Subscriber> subscribers_;
};

class AudioManager : public std::enable_shared_from_this<AudioManager> {
public:
    using Device = kovra::platform::AudioDevice;
    using DevicesDidUpdate = std::function<void(AudioManager&)>;
    using MutedSpeechActivity = std::function<void(AudioManager&, SpeechActivityEvent)>;

    /// The process's manager over defaultAudioDeviceModule(), made on first use (thread-safe).
    static AudioManager& shared();
    static std::shared_ptr<AudioManager> sharedPointer();
    static void prepare();
    /// A manager of its own over `module` (tests, tools).
    static std::shared_ptr<AudioManager> create(std::shared_ptr<kovra::webrtc::AudioDeviceModule> module);

    const std::shared_ptr<kovra::webrtc::AudioDeviceModule>& audioDeviceModule() const { return module_; }

    // ---- devices ----
    std::vector<Device> outputDevices() const;
    std::vector<Device> inputDevices() const;
    std::optional<Device> outputDevice() const;
    std::optional<Device> inputDevice() const;
    void setOutputDevice(const Device& device);
    void setInputDevice(const Device& device);
    /// The system default entries (an empty id follows the system default).
    const Device& defaultOutputDevice() const { return defaultOutputDevice_; }
    const Device& defaultInputDevice() const { return defaultInputDevice_; }
    DevicesDidUpdate onDeviceUpdate() const;
    void setOnDeviceUpdate(DevicesDidUpdate callback);
    MutedSpeechActivity onMutedSpeechActivity() const;
    void setOnMutedSpeechActivity(MutedSpeechActivity callback);

    // ---- voice processing and ducking ----
    bool isVoiceProcessingEnabled() const;
    void setVoiceProcessingEnabled(bool enabled);
    /// Read: the stored flag with the platformDefault module type, else the module's.
    bool isVoiceProcessingBypassed() const;
    void setVoiceProcessingBypassed(bool bypassed);
    bool isVoiceProcessingAGCEnabled() const;
    void setVoiceProcessingAGCEnabled(bool enabled);
    bool isAdvancedDuckingEnabled() const;
    void setAdvancedDuckingEnabled(bool enabled);
    AudioDuckingLevel duckingLevel() const;
    void setDuckingLevel(AudioDuckingLevel level);

    // ---- microphone mute ----
    bool isMicrophoneMuted() const;
    /// Never fails: a refused write is logged.
    void setMicrophoneMuted(bool muted);
    MicrophoneMuteMode microphoneMuteMode() const;
    void set(MicrophoneMuteMode mode);
    bool isLegacyMuteMode() const;
    void setLegacyMuteMode(bool enabled);

    // ---- engine ----
    bool isEngineRunning() const;
    AudioEngineAvailability engineAvailability() const;
    void setEngineAvailability(AudioEngineAvailability availability);
    bool isManualRenderingMode() const;
    void setManualRenderingMode(bool enabled);
    bool isRecordingAlwaysPreparedMode() const;
    void setRecordingAlwaysPreparedMode(
        bool enabled, std::optional<AudioProcessingOptions> audioProcessingOptions = std::nullopt);
    /// Un-mutes the processing module and starts recording with the given options.
    void startLocalRecording(std::optional<AudioProcessingOptions> audioProcessingOptions = std::nullopt);
    void stopLocalRecording();

    /// Only before the shared manager exists; throws invalidState afterwards.
    static void set(AudioDeviceModuleType type);
    static AudioDeviceModuleType audioDeviceModuleType();

    // ---- engine observers ----
    const std::shared_ptr<MixerEngineObserver>& mixer() const { return mixer_; }
    void set(std::vector<std::shared_ptr<AudioEngineObserver>> engineObservers);
    /// Links the observer list and returns its head (nullptr for an empty list).
    std::shared_ptr<AudioEngineObserver> buildEngineObserverChain() const;

    // ---- processing hooks and renderers ----
    std::shared_ptr<AudioCustomProcessingDelegate> capturePostProcessingDelegate() const;
    void setCapturePostProcessingDelegate(std::shared_ptr<AudioCustomProcessingDelegate> delegate);
    CurrentValueSubject<std::shared_ptr<AudioCustomProcessingDelegate>>&
    capturePostProcessingDelegateSubject()
    {
        return captureSubject_;
    }
    std::shared_ptr<AudioCustomProcessingDelegate> renderPreProcessingDelegate() const;
    void setRenderPreProcessingDelegate(std::shared_ptr<AudioCustomProcessingDelegate> delegate);
    /// The capture-side adapter (made on first use).
    AudioCustomProcessingDelegateAdapter& capturePostProcessingDelegateAdapter();
    AudioCustomProcessingDelegateAdapter& renderPreProcessingDelegateAdapter();
    void add(const std::shared_ptr<AudioRenderer>& localAudioRenderer);
    void remove(const std::shared_ptr<AudioRenderer>& localAudioRenderer);
    void addRemoteAudioRenderer(const std::shared_ptr<AudioRenderer>& renderer);
    void removeRemoteAudioRenderer(const std::shared_ptr<AudioRenderer>& renderer);

    /// Nothing to configure on this platform: a handle without a release action.
    std::shared_ptr<SessionRequirementHandle> acquireSessionRequirement(SessionRequirement requirement);

    /// 0 returns; -4100, -9000, -9001 and any other code throw the audio errors for them.
    static void checkAdmResult(int code);

    explicit AudioManager(std::shared_ptr<kovra::webrtc::AudioDeviceModule> module);
    ~AudioManager();

private:
    std::shared_ptr<AudioCustomProcessingDelegateAdapter> makeAdapter(bool capture);

    const std::shared_ptr<kovra::webrtc::AudioDeviceModule> module_;
    mutable std::mutex adapterMutex_;
    std::shared_ptr<AudioCustomProcessingDelegateAdapter> captureAdapter_, renderAdapter_;
    CurrentValueSubject<std::shared_ptr<AudioCustomProcessingDelegate>> captureSubject_ { nullptr };
    std::shared_ptr<AudioCustomProcessingDelegate> captureDelegate_, renderDelegate_;
    Device defaultOutputDevice_, defaultInputDevice_;
    const std::shared_ptr<MixerEngineObserver> mixer_;

    mutable std::mutex stateMutex_;
    std::vector<std::shared_ptr<AudioEngineObserver>> engineObservers_;
    DevicesDidUpdate onDevicesDidUpdate_;
    MutedSpeechActivity onMutedSpeechActivity_;

    const std::shared_ptr<AudioDeviceModuleDelegateAdapter> admDelegateAdapter_;
};

} // namespace parlane
