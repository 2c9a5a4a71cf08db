#include "parlane/audio/audio_manager.h"

#include "parlane/codec/rtc.h"
#include "parlane/support/logger.h"
#include "parlane/support/parlane_error.h"

namespace parlane {
namespace {

const char* kAudioManagerLog = "AudioManager";

kovra::webrtc::AudioProcessingConfig toConfig(const AudioProcessingOptions& options)
{
    return { options.echoCancellation, options.noiseSuppression, options.autoGainControl,
        options.highpassFilter };
}

std::optional<kovra::webrtc::AudioProcessingConfig> toConfig(
    const std::optional<AudioProcessingOptions>& options)
{
    if (!options)
        return std::nullopt;
    return toConfig(*options);
}

} // namespace

SessionRequirementHandle::SessionRequirementHandle(std::function<void()> releaseImpl)
    : releaseImpl_(std::move(releaseImpl))
{
}

SessionRequirementHandle::~SessionRequirementHandle()
{
    try {
        release();
    } catch (...) {
        // A failure while going away is dropped.
    }
}

void SessionRequirementHandle::release()
{
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        action = std::exchange(releaseImpl_, nullptr);
    }
    if (action)
        action();
}

AudioManager::AudioManager(std::shared_ptr<kovra::webrtc::AudioDeviceModule> module)
    : module_(std::move(module))
    , mixer_(std::make_shared<MixerEngineObserver>())
    , admDelegateAdapter_(std::make_shared<AudioDeviceModuleDelegateAdapter>())
{
    defaultOutputDevice_ = { "", "Default", kovra::platform::AudioDeviceKind::output, true };
    defaultInputDevice_ = { "", "Default", kovra::platform::AudioDeviceKind::input, true };
    engineObservers_ = { mixer_ };
}

AudioManager::~AudioManager()
{
    if (module_)
        module_->setObserver(nullptr);
}

std::shared_ptr<AudioManager> AudioManager::create(std::shared_ptr<kovra::webrtc::AudioDeviceModule> module)
{
    auto manager = std::make_shared<AudioManager>(std::move(module));
    manager->admDelegateAdapter_->setAudioManager(manager);
    manager->module_->setObserver(manager->admDelegateAdapter_);
    return manager;
}

std::shared_ptr<AudioManager> AudioManager::sharedPointer()
{
    static std::shared_ptr<AudioManager>* instance = [] {
        return new std::shared_ptr<AudioManager>(create(kovra::webrtc::defaultAudioDeviceModule()));
    }();
    return *instance;
}

AudioManager& AudioManager::shared()
{
    return *sharedPointer();
}

void AudioManager::prepare()
{
    (void)sharedPointer();
}

// ---- devices ----

std::vector<AudioManager::Device> AudioManager::outputDevices() const
{
    return module_->outputDevices();
}

std::vector<AudioManager::Device> AudioManager::inputDevices() const
{
    return module_->inputDevices();
}

std::optional<AudioManager::Device> AudioManager::outputDevice() const
{
    return module_->outputDevice();
}

std::optional<AudioManager::Device> AudioManager::inputDevice() const
{
    return module_->inputDevice();
}

void AudioManager::setOutputDevice(const Device& device)
{
    module_->setOutputDevice(device.id);
}

void AudioManager::setInputDevice(const Device& device)
{
    module_->setInputDevice(device.id);
}

AudioManager::DevicesDidUpdate AudioManager::onDeviceUpdate() const
{
    std::lock_guard lock(stateMutex_);
    return onDevicesDidUpdate_;
}

void AudioManager::setOnDeviceUpdate(DevicesDidUpdate callback)
{
    std::lock_guard lock(stateMutex_);
    onDevicesDidUpdate_ = std::move(callback);
}

AudioManager::MutedSpeechActivity AudioManager::onMutedSpeechActivity() const
{
    std::lock_guard lock(stateMutex_);
    return onMutedSpeechActivity_;
}

void AudioManager::setOnMutedSpeechActivity(MutedSpeechActivity callback)
{
    std::lock_guard lock(stateMutex_);
    onMutedSpeechActivity_ = std::move(callback);
}

// ---- voice processing ----

bool AudioManager::isVoiceProcessingEnabled() const
{
    return module_->isPlatformVoiceProcessingAllowed();
}

void AudioManager::setVoiceProcessingEnabled(bool enabled)
{
    checkAdmResult(module_->setPlatformVoiceProcessingAllowed(enabled));
}

bool AudioManager::isVoiceProcessingBypassed() const
{
    const auto state = RTC::pcFactoryState().copy();
    if (state.admType == AudioDeviceModuleType::platformDefault)
        return state.bypassVoiceProcessing;
    return module_->isVoiceProcessingBypassed();
}

void AudioManager::setVoiceProcessingBypassed(bool bypassed)
{
    enum class Outcome { stored, refused, onModule };
    // Before the factory exists the flag is stored; the module takes it when it is made.
    const Outcome outcome = RTC::pcFactoryState().mutate([bypassed](RTC::PeerConnectionFactoryState& state) {
        if (state.admType != AudioDeviceModuleType::platformDefault)
            return Outcome::onModule;
        if (state.isInitialized)
            return Outcome::refused;
        state.bypassVoiceProcessing = bypassed;
        return Outcome::stored;
    });
    if (outcome == Outcome::refused)
        PARLANE_LOG_ERROR(kAudioManagerLog,
            "Cannot set this property after the peer connection has been initialized when using "
            "non-AVAudioEngine audio device module");
    else if (outcome == Outcome::onModule)
        module_->setVoiceProcessingBypassed(bypassed);
}

bool AudioManager::isVoiceProcessingAGCEnabled() const
{
    return module_->isVoiceProcessingAGCEnabled();
}

void AudioManager::setVoiceProcessingAGCEnabled(bool enabled)
{
    module_->setVoiceProcessingAGCEnabled(enabled);
}

bool AudioManager::isAdvancedDuckingEnabled() const
{
    return module_->isAdvancedDuckingEnabled();
}

void AudioManager::setAdvancedDuckingEnabled(bool enabled)
{
    module_->setAdvancedDuckingEnabled(enabled);
}

AudioDuckingLevel AudioManager::duckingLevel() const
{
    return audioDuckingLevelFromModule(module_->duckingLevel());
}

void AudioManager::setDuckingLevel(AudioDuckingLevel level)
{
    module_->setDuckingLevel(static_cast<int>(level));
}

// ---- mute ----

bool AudioManager::isMicrophoneMuted() const
{
    return module_->isMicrophoneMuted();
}

void AudioManager::setMicrophoneMuted(bool muted)
{
    const int result = module_->setMicrophoneMuted(muted);
    if (result != 0)
        PARLANE_LOG_ERROR(kAudioManagerLog, "Failed to set microphone muted: " + std::to_string(result));
}

MicrophoneMuteMode AudioManager::microphoneMuteMode() const
{
    switch (module_->muteMode()) {
    case 0:
        return MicrophoneMuteMode::voiceProcessing;
    case 1:
        return MicrophoneMuteMode::restart;
    case 2:
        return MicrophoneMuteMode::inputMixer;
    default:
        return MicrophoneMuteMode::unknown;
    }
}

void AudioManager::set(MicrophoneMuteMode mode)
{
    if (mode == MicrophoneMuteMode::unknown)
        throw ParlaneError(ParlaneErrorType::invalidState, "Unsupported mute mode specified");
    checkAdmResult(module_->setMuteMode(static_cast<int>(mode)));
}

bool AudioManager::isLegacyMuteMode() const
{
    return module_->muteMode() == 1;
}

void AudioManager::setLegacyMuteMode(bool enabled)
{
    checkAdmResult(module_->setMuteMode(enabled ? 1 : 0));
}

// ---- engine ----

bool AudioManager::isEngineRunning() const
{
    return module_->isEngineRunning();
}

AudioEngineAvailability AudioManager::engineAvailability() const
{
    const auto flags = module_->engineAvailability();
    return { flags.isInputAvailable, flags.isOutputAvailable };
}

void AudioManager::setEngineAvailability(AudioEngineAvailability availability)
{
    checkAdmResult(
        module_->setEngineAvailability({ availability.isInputAvailable, availability.isOutputAvailable }));
}

bool AudioManager::isManualRenderingMode() const
{
    return module_->isManualRenderingMode();
}

void AudioManager::setManualRenderingMode(bool enabled)
{
    checkAdmResult(module_->setManualRenderingMode(enabled));
}

bool AudioManager::isRecordingAlwaysPreparedMode() const
{
    return module_->isRecordingAlwaysPreparedMode();
}

void AudioManager::setRecordingAlwaysPreparedMode(bool enabled, std::optional<AudioProcessingOptions> options)
{
    checkAdmResult(module_->setRecordingAlwaysPreparedMode(enabled, toConfig(options)));
}

void AudioManager::startLocalRecording(std::optional<AudioProcessingOptions> options)
{
    module_->audioProcessingModule().setMuted(false);
    checkAdmResult(module_->initAndStartRecording(toConfig(options)));
}

void AudioManager::stopLocalRecording()
{
    checkAdmResult(module_->stopRecording());
}

void AudioManager::set(AudioDeviceModuleType type)
{
    const bool changed = RTC::pcFactoryState().mutate([type](RTC::PeerConnectionFactoryState& state) {
        if (state.isInitialized)
            return false;
        state.admType = type;
        return true;
    });
    if (!changed)
        throw ParlaneError(ParlaneErrorType::invalidState,
            "Cannot set this property after the peer connection has been initialized");
}

AudioDeviceModuleType AudioManager::audioDeviceModuleType()
{
    return RTC::pcFactoryState().copy().admType;
}

// ---- observers ----

void AudioManager::set(std::vector<std::shared_ptr<AudioEngineObserver>> engineObservers)
{
    std::lock_guard lock(stateMutex_);
    engineObservers_ = std::move(engineObservers);
}

std::shared_ptr<AudioEngineObserver> AudioManager::buildEngineObserverChain() const
{
    std::vector<std::shared_ptr<AudioEngineObserver>> observers;
    {
        std::lock_guard lock(stateMutex_);
        observers = engineObservers_;
    }
    if (observers.empty())
        return nullptr;
    for (size_t i = 1; i < observers.size(); ++i)
        observers[i - 1]->setNext(observers[i]);
    return observers.front();
}

// ---- hooks ----

std::shared_ptr<AudioCustomProcessingDelegateAdapter> AudioManager::makeAdapter(bool capture)
{
    std::weak_ptr<kovra::webrtc::AudioDeviceModule> weakModule = module_;
    return std::make_shared<AudioCustomProcessingDelegateAdapter>(capture ? "capturePost" : "renderPre",
        [weakModule, capture](std::shared_ptr<kovra::webrtc::AudioCustomProcessing> hook) {
            auto module = weakModule.lock();
            if (!module)
                return;
            if (capture)
                module->audioProcessingModule().setCapturePostProcessingDelegate(std::move(hook));
            else
                module->audioProcessingModule().setRenderPreProcessingDelegate(std::move(hook));
        });
}

AudioCustomProcessingDelegateAdapter& AudioManager::capturePostProcessingDelegateAdapter()
{
    std::lock_guard lock(adapterMutex_);
    if (!captureAdapter_)
        captureAdapter_ = makeAdapter(true);
    return *captureAdapter_;
}

AudioCustomProcessingDelegateAdapter& AudioManager::renderPreProcessingDelegateAdapter()
{
    std::lock_guard lock(adapterMutex_);
    if (!renderAdapter_)
        renderAdapter_ = makeAdapter(false);
    return *renderAdapter_;
}

std::shared_ptr<AudioCustomProcessingDelegate> AudioManager::capturePostProcessingDelegate() const
{
    std::lock_guard lock(adapterMutex_);
    return captureDelegate_;
}

void AudioManager::setCapturePostProcessingDelegate(std::shared_ptr<AudioCustomProcessingDelegate> delegate)
{
    std::shared_ptr<AudioCustomProcessingDelegate> old;
    {
        std::lock_guard lock(adapterMutex_);
        old = std::exchange(captureDelegate_, delegate);
    }
    capturePostProcessingDelegateAdapter().set(delegate, old);
    captureSubject_.send(delegate);
}

std::shared_ptr<AudioCustomProcessingDelegate> AudioManager::renderPreProcessingDelegate() const
{
    std::lock_guard lock(adapterMutex_);
    return renderDelegate_;
}

void AudioManager::setRenderPreProcessingDelegate(std::shared_ptr<AudioCustomProcessingDelegate> delegate)
{
    std::shared_ptr<AudioCustomProcessingDelegate> old;
    {
        std::lock_guard lock(adapterMutex_);
        old = std::exchange(renderDelegate_, delegate);
    }
    renderPreProcessingDelegateAdapter().set(delegate, old);
}

void AudioManager::add(const std::shared_ptr<AudioRenderer>& localAudioRenderer)
{
    capturePostProcessingDelegateAdapter().add(localAudioRenderer);
}

void AudioManager::remove(const std::shared_ptr<AudioRenderer>& localAudioRenderer)
{
    capturePostProcessingDelegateAdapter().remove(localAudioRenderer);
}

void AudioManager::addRemoteAudioRenderer(const std::shared_ptr<AudioRenderer>& renderer)
{
    renderPreProcessingDelegateAdapter().add(renderer);
}

void AudioManager::removeRemoteAudioRenderer(const std::shared_ptr<AudioRenderer>& renderer)
{
    renderPreProcessingDelegateAdapter().remove(renderer);
}

std::shared_ptr<SessionRequirementHandle> AudioManager::acquireSessionRequirement(SessionRequirement)
{
    return std::make_shared<SessionRequirementHandle>();
}

void AudioManager::checkAdmResult(int code)
{
    switch (code) {
    case 0:
        return;
    case -4100:
        throw ParlaneError(ParlaneErrorType::audioSession, "Failed to configure audio session");
    case -9001:
        throw ParlaneError(
            ParlaneErrorType::audioSession, "Audio session category does not support recording");
    case -9000:
        throw ParlaneError(ParlaneErrorType::deviceAccessDenied, "Microphone permission is not granted");
    default:
        throw ParlaneError(
            ParlaneErrorType::audioEngine, "Audio engine returned error code: " + std::to_string(code));
    }
}

} // namespace parlane
