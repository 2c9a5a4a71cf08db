#include "parlane/types/audio_types.h"

#include "parlane/types/hashing.h"

namespace parlane {

std::optional<AudioDuckingLevel> audioDuckingLevelFromRaw(int rawValue)
{
    if (rawValue < 0 || rawValue > 3) {
        return std::nullopt;
    }
    return static_cast<AudioDuckingLevel>(rawValue);
}

AudioDuckingLevel audioDuckingLevelFromModule(int rawValue)
{
    return audioDuckingLevelFromRaw(rawValue).value_or(AudioDuckingLevel::defaultLevel);
}

bool AudioEncoding::operator==(const AudioEncoding& other) const
{
    return maxBitrate_ == other.maxBitrate_ && bitratePriority_ == other.bitratePriority_
        && networkPriority_ == other.networkPriority_;
}

std::size_t AudioEncoding::hash() const
{
    return Hasher().combine(maxBitrate_).combine(bitratePriority_).combine(networkPriority_).finalize();
}

const AudioEncoding& AudioEncoding::presetTelephone()
{
    static const AudioEncoding preset(12'000);
    return preset;
}

const AudioEncoding& AudioEncoding::presetSpeech()
{
    static const AudioEncoding preset(24'000);
    return preset;
}

const AudioEncoding& AudioEncoding::presetMusic()
{
    static const AudioEncoding preset(48'000);
    return preset;
}

const AudioEncoding& AudioEncoding::presetMusicStereo()
{
    static const AudioEncoding preset(64'000);
    return preset;
}

const AudioEncoding& AudioEncoding::presetMusicHighQuality()
{
    static const AudioEncoding preset(96'000);
    return preset;
}

const AudioEncoding& AudioEncoding::presetMusicHighQualityStereo()
{
    static const AudioEncoding preset(128'000);
    return preset;
}

const std::vector<AudioEncoding>& AudioEncoding::presets()
{
    static const std::vector<AudioEncoding> list { presetTelephone(), presetSpeech(), presetMusic(),
        presetMusicStereo(), presetMusicHighQuality(), presetMusicHighQualityStereo() };
    return list;
}

namespace {

// Shared by the three modes with a platform case.
template <typename Mode> int threeWayCode(Mode mode)
{
    switch (mode) {
    case Mode::automatic:
        return 0;
    case Mode::platform:
        return 1;
    case Mode::software:
        return 2;
    }
    return 0;
}

template <typename Mode> Mode threeWayMode(int code)
{
    switch (code) {
    case 1:
        return Mode::platform;
    case 2:
        return Mode::software;
    default:
        return Mode::automatic;
    }
}

} // namespace

int toRTCCode(EchoCancellationMode mode)
{
    return threeWayCode(mode);
}
int toRTCCode(AutoGainControlMode mode)
{
    return threeWayCode(mode);
}
int toRTCCode(NoiseSuppressionMode mode)
{
    return threeWayCode(mode);
}
int toRTCCode(HighpassFilterMode mode)
{
    return mode == HighpassFilterMode::software ? 2 : 0;
}

template <> EchoCancellationMode audioProcessingModeFromRTC<EchoCancellationMode>(int code)
{
    return threeWayMode<EchoCancellationMode>(code);
}

template <> AutoGainControlMode audioProcessingModeFromRTC<AutoGainControlMode>(int code)
{
    return threeWayMode<AutoGainControlMode>(code);
}

template <> NoiseSuppressionMode audioProcessingModeFromRTC<NoiseSuppressionMode>(int code)
{
    return threeWayMode<NoiseSuppressionMode>(code);
}

template <> HighpassFilterMode audioProcessingModeFromRTC<HighpassFilterMode>(int code)
{
    return code == 2 ? HighpassFilterMode::software : HighpassFilterMode::automatic;
}

std::size_t AudioProcessingOptions::hash() const
{
    return Hasher()
        .combine(echoCancellation)
        .combine(autoGainControl)
        .combine(noiseSuppression)
        .combine(highpassFilter)
        .combine(static_cast<int>(echoCancellationMode))
        .combine(static_cast<int>(autoGainControlMode))
        .combine(static_cast<int>(noiseSuppressionMode))
        .combine(static_cast<int>(highpassFilterMode))
        .finalize();
}

RTCAudioProcessingOptions toRTCType(const AudioProcessingOptions& options)
{
    RTCAudioProcessingOptions result;
    result.echoCancellation = { options.echoCancellation, toRTCCode(options.echoCancellationMode) };
    result.noiseSuppression = { options.noiseSuppression, toRTCCode(options.noiseSuppressionMode) };
    result.autoGainControl = { options.autoGainControl, toRTCCode(options.autoGainControlMode) };
    result.highPassFilter = { options.highpassFilter, toRTCCode(options.highpassFilterMode) };
    return result;
}

std::string description(AudioProcessingImplementation implementation)
{
    switch (implementation) {
    case AudioProcessingImplementation::unknown:
        return "Unknown";
    case AudioProcessingImplementation::disabled:
        return "Disabled";
    case AudioProcessingImplementation::software:
        return "Software";
    case AudioProcessingImplementation::platform:
        return "Platform";
    case AudioProcessingImplementation::softwareAndPlatform:
        return "Software + Platform";
    }
    return "Unknown";
}

namespace {

const char* codeName(AudioProcessingOptionsError::Code code)
{
    switch (code) {
    case AudioProcessingOptionsError::Code::invalidState:
        return "invalidState";
    case AudioProcessingOptionsError::Code::invalidCombination:
        return "invalidCombination";
    case AudioProcessingOptionsError::Code::platformUnavailable:
        return "platformUnavailable";
    case AudioProcessingOptionsError::Code::applyFailed:
        return "applyFailed";
    }
    return "applyFailed";
}

template <typename Mode>
AudioProcessingComponentState<Mode> componentState(const RTCAudioProcessingComponentState& rtc)
{
    AudioProcessingComponentState<Mode> state;
    if (rtc.hasRequest) {
        state.requested = AudioProcessingComponentRequest<Mode> { rtc.isEnabled,
            audioProcessingModeFromRTC<Mode>(rtc.mode) };
    }
    state.software = { rtc.isSoftwareResolved, rtc.isSoftwareActive };
    if (rtc.isPlatformAvailable) {
        state.platform = AudioProcessingPathState { rtc.isPlatformResolved, rtc.isPlatformActive };
    }
    state.effective = rtc.effective >= 0 && rtc.effective <= 4
        ? static_cast<AudioProcessingImplementation>(rtc.effective)
        : AudioProcessingImplementation::unknown;
    return state;
}

} // namespace

AudioProcessingOptionsError::AudioProcessingOptionsError(Code code, std::string message)
    : code_(code)
    , message_(std::move(message))
    , description_(std::string("Failed to set audio processing options: ") + codeName(code))
{
    if (!message_.empty()) {
        description_ += ": " + message_;
    }
}

AudioProcessingOptionsResult audioProcessingResultFromRTC(int code, const std::string& message)
{
    using Code = AudioProcessingOptionsError::Code;
    switch (code) {
    case 0:
        return AudioProcessingOptionsResult::applied;
    case 1:
        return AudioProcessingOptionsResult::stored;
    case 2:
        throw AudioProcessingOptionsError(Code::invalidState, message);
    case 3:
        throw AudioProcessingOptionsError(Code::invalidCombination, message);
    case 4:
        throw AudioProcessingOptionsError(Code::platformUnavailable, message);
    default:
        throw AudioProcessingOptionsError(Code::applyFailed, message);
    }
}

AudioProcessingState toParlaneType(const RTCAudioProcessingState& state)
{
    AudioProcessingState result;
    result.echoCancellation = componentState<EchoCancellationMode>(state.echoCancellation);
    result.noiseSuppression = componentState<NoiseSuppressionMode>(state.noiseSuppression);
    result.autoGainControl = componentState<AutoGainControlMode>(state.autoGainControl);
    result.highpassFilter = componentState<HighpassFilterMode>(state.highPassFilter);
    return result;
}

std::optional<PlatformVoiceProcessingTopology> platformVoiceProcessingTopologyFromRaw(int rawValue)
{
    switch (rawValue) {
    case 0:
        return PlatformVoiceProcessingTopology::independent;
    case 1:
        return PlatformVoiceProcessingTopology::echoCancellationAndNoiseSuppressionCoupled;
    default:
        return std::nullopt;
    }
}

PlatformVoiceProcessingState toParlaneType(const RTCPlatformAudioProcessingState& state)
{
    PlatformVoiceProcessingState result;
    result.topology = state.topology == 1
        ? PlatformVoiceProcessingTopology::echoCancellationAndNoiseSuppressionCoupled
        : PlatformVoiceProcessingTopology::independent;
    result.echoCancellation = state.echoCancellation;
    result.noiseSuppression = state.noiseSuppression;
    result.autoGainControl = state.autoGainControl;
    result.voiceProcessingEnabled
        = { state.isVoiceProcessingEnabledRequested, state.isVoiceProcessingEnabledActive };
    result.voiceProcessingBypassed
        = { state.isVoiceProcessingBypassedRequested, state.isVoiceProcessingBypassedActive };
    result.voiceProcessingAGCEnabled
        = { state.isVoiceProcessingAGCEnabledRequested, state.isVoiceProcessingAGCEnabledActive };
    return result;
}

} // namespace parlane
