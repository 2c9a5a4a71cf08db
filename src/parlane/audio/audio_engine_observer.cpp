#include "parlane/audio/audio_engine_observer.h"

#include "parlane/audio/audio_manager.h"

namespace parlane {

int AudioEngineObserver::engineDidCreate(Engine& engine)
{
    auto n = next();
    return n ? n->engineDidCreate(engine) : 0;
}

int AudioEngineObserver::engineWillEnable(Engine& engine, bool playout, bool recording)
{
    auto n = next();
    return n ? n->engineWillEnable(engine, playout, recording) : 0;
}

int AudioEngineObserver::engineWillStart(Engine& engine, bool playout, bool recording)
{
    auto n = next();
    return n ? n->engineWillStart(engine, playout, recording) : 0;
}

int AudioEngineObserver::engineDidStop(Engine& engine, bool playout, bool recording)
{
    auto n = next();
    return n ? n->engineDidStop(engine, playout, recording) : 0;
}

int AudioEngineObserver::engineDidDisable(Engine& engine, bool playout, bool recording)
{
    auto n = next();
    return n ? n->engineDidDisable(engine, playout, recording) : 0;
}

int AudioEngineObserver::engineWillRelease(Engine& engine)
{
    auto n = next();
    return n ? n->engineWillRelease(engine) : 0;
}

int AudioEngineObserver::engineWillConnectOutput(
    Engine& engine, const kovra::platform::AudioFormat& format, const Context& context)
{
    auto n = next();
    return n ? n->engineWillConnectOutput(engine, format, context) : 0;
}

int AudioEngineObserver::engineWillConnectInput(
    Engine& engine, bool hasSource, const kovra::platform::AudioFormat& format, const Context& context)
{
    auto n = next();
    return n ? n->engineWillConnectInput(engine, hasSource, format, context) : 0;
}

std::shared_ptr<AudioEngineObserver> LinkedAudioEngineObserver::next() const
{
    std::lock_guard lock(nextMutex_);
    return next_;
}

void LinkedAudioEngineObserver::setNext(std::shared_ptr<AudioEngineObserver> next)
{
    std::lock_guard lock(nextMutex_);
    next_ = std::move(next);
}

void AudioDeviceModuleDelegateAdapter::setAudioManager(const std::weak_ptr<AudioManager>& manager)
{
    std::lock_guard lock(mutex_);
    audioManager_ = manager;
}

std::shared_ptr<AudioEngineObserver> AudioDeviceModuleDelegateAdapter::head() const
{
    std::shared_ptr<AudioManager> manager;
    {
        std::lock_guard lock(mutex_);
        manager = audioManager_.lock();
    }
    return manager ? manager->buildEngineObserverChain() : nullptr;
}

void AudioDeviceModuleDelegateAdapter::didReceiveSpeechActivityEvent(int event)
{
    std::shared_ptr<AudioManager> manager;
    {
        std::lock_guard lock(mutex_);
        manager = audioManager_.lock();
    }
    if (!manager)
        return;
    if (auto callback = manager->onMutedSpeechActivity())
        callback(*manager, event == 0 ? SpeechActivityEvent::started : SpeechActivityEvent::ended);
}

void AudioDeviceModuleDelegateAdapter::didUpdateDevices()
{
    std::shared_ptr<AudioManager> manager;
    {
        std::lock_guard lock(mutex_);
        manager = audioManager_.lock();
    }
    if (!manager)
        return;
    if (auto callback = manager->onDeviceUpdate())
        callback(*manager);
}

int AudioDeviceModuleDelegateAdapter::didCreateEngine(kovra::webrtc::AudioEngine& engine)
{
    auto h = head();
    return h ? h->engineDidCreate(engine) : 0;
}

int AudioDeviceModuleDelegateAdapter::willEnableEngine(kovra::webrtc::AudioEngine& engine, bool p, bool r)
{
    auto h = head();
    return h ? h->engineWillEnable(engine, p, r) : 0;
}

int AudioDeviceModuleDelegateAdapter::willStartEngine(kovra::webrtc::AudioEngine& engine, bool p, bool r)
{
    auto h = head();
    return h ? h->engineWillStart(engine, p, r) : 0;
}

int AudioDeviceModuleDelegateAdapter::didStopEngine(kovra::webrtc::AudioEngine& engine, bool p, bool r)
{
    auto h = head();
    return h ? h->engineDidStop(engine, p, r) : 0;
}

int AudioDeviceModuleDelegateAdapter::didDisableEngine(kovra::webrtc::AudioEngine& engine, bool p, bool r)
{
    auto h = head();
    return h ? h->engineDidDisable(engine, p, r) : 0;
}

int AudioDeviceModuleDelegateAdapter::willReleaseEngine(kovra::webrtc::AudioEngine& engine)
{
    auto h = head();
    return h ? h->engineWillRelease(engine) : 0;
}

int AudioDeviceModuleDelegateAdapter::configureInput(kovra::webrtc::AudioEngine& engine, bool hasSource,
    const kovra::platform::AudioFormat& format, const kovra::webrtc::AudioEngineContext& context)
{
    auto h = head();
    return h ? h->engineWillConnectInput(engine, hasSource, format, context) : 0;
}

int AudioDeviceModuleDelegateAdapter::configureOutput(kovra::webrtc::AudioEngine& engine,
    const kovra::platform::AudioFormat& format, const kovra::webrtc::AudioEngineContext& context)
{
    auto h = head();
    return h ? h->engineWillConnectOutput(engine, format, context) : 0;
}

} // namespace parlane
