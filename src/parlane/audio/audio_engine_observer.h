// The chain of observers of the audio device module's engine, and the module observer that walks it.
#pragma once

#include "platform/audio_buffer.h"
#include "webrtc/audio_device_module.h"

#include <memory>
#include <mutex>

namespace parlane {

class AudioManager;

/// One link of the engine-observer chain. Each event returns a status (0 success); by default an
/// event goes to `next` and returns its status, or 0 without one.
class AudioEngineObserver {
public:
    virtual ~AudioEngineObserver() = default;
    virtual std::shared_ptr<AudioEngineObserver> next() const = 0;
    virtual void setNext(std::shared_ptr<AudioEngineObserver> next) = 0;

    using Engine = kovra::webrtc::AudioEngine;
    using Context = kovra::webrtc::AudioEngineContext;
    virtual int engineDidCreate(Engine& engine);
    virtual int engineWillEnable(Engine& engine, bool isPlayoutEnabled, bool isRecordingEnabled);
    virtual int engineWillStart(Engine& engine, bool isPlayoutEnabled, bool isRecordingEnabled);
    virtual int engineDidStop(Engine& engine, bool isPlayoutEnabled, bool isRecordingEnabled);
    virtual int engineDidDisable(Engine& engine, bool isPlayoutEnabled, bool isRecordingEnabled);
    virtual int engineWillRelease(Engine& engine);
    virtual int engineWillConnectOutput(
        Engine& engine, const kovra::platform::AudioFormat& format, const Context& context);
    /// `hasSource`: the device input is connected (false: the source is absent).
    virtual int engineWillConnectInput(
        Engine& engine, bool hasSource, const kovra::platform::AudioFormat& format, const Context& context);
};

/// An observer that keeps `next` under a lock of its own.
class LinkedAudioEngineObserver : public AudioEngineObserver {
public:
    std::shared_ptr<AudioEngineObserver> next() const override;
    void setNext(std::shared_ptr<AudioEngineObserver> next) override;

private:
    mutable std::mutex nextMutex_;
    std::shared_ptr<AudioEngineObserver> next_;
};

/// The device module's observer: engine events go along the manager's chain (0 when the manager
/// is gone or the chain is empty); device-list and muted-speech events go to its callbacks.
class AudioDeviceModuleDelegateAdapter : public kovra::webrtc::AudioDeviceModuleObserver {
public:
    void setAudioManager(const std::weak_ptr<AudioManager>& manager);

    void didReceiveSpeechActivityEvent(int event) override;
    void didUpdateDevices() override;
    int didCreateEngine(kovra::webrtc::AudioEngine& engine) override;
    int willEnableEngine(kovra::webrtc::AudioEngine& engine, bool playout, bool recording) override;
    int willStartEngine(kovra::webrtc::AudioEngine& engine, bool playout, bool recording) override;
    int didStopEngine(kovra::webrtc::AudioEngine& engine, bool playout, bool recording) override;
    int didDisableEngine(kovra::webrtc::AudioEngine& engine, bool playout, bool recording) override;
    int willReleaseEngine(kovra::webrtc::AudioEngine& engine) override;
    int configureInput(kovra::webrtc::AudioEngine& engine, bool hasSource,
        const kovra::platform::AudioFormat& format,
        const kovra::webrtc::AudioEngineContext& context) override;
    int configureOutput(kovra::webrtc::AudioEngine& engine, const kovra::platform::AudioFormat& format,
        const kovra::webrtc::AudioEngineContext& context) override;

private:
    std::shared_ptr<AudioEngineObserver> head() const;
    mutable std::mutex mutex_;
    std::weak_ptr<AudioManager> audioManager_;
};

} // namespace parlane
