#pragma once

// Audio value types: ducking level, engine availability, audio encodings and their presets, processing
// options with their modes, and the records that report what the audio processing resolved to.

#include "parlane/types/priority.h"
#include "parlane/types/video_parameters.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace parlane {

enum class AudioDuckingLevel : int { defaultLevel = 0, min = 1, mid = 2, max = 3 };

std::optional<AudioDuckingLevel> audioDuckingLevelFromRaw(int rawValue);
// A level read back from the audio device module: 4 or more (or negative) is taken as the default.
AudioDuckingLevel audioDuckingLevelFromModule(int rawValue);

struct AudioEngineAvailability {
    bool isInputAvailable = true;
    bool isOutputAvailable = true;

    bool operator==(const AudioEngineAvailability&) const = default;

    static constexpr AudioEngineAvailability defaultAvailability() { return { true, true }; }
    static constexpr AudioEngineAvailability none() { return { false, false }; }
};

class AudioEncoding : public MediaEncoding {
public:
    explicit AudioEncoding(std::int64_t maxBitrate, std::optional<Priority> bitratePriority = std::nullopt,
        std::optional<Priority> networkPriority = std::nullopt)
        : maxBitrate_(maxBitrate)
        , bitratePriority_(bitratePriority)
        , networkPriority_(networkPriority)
    {
    }

    std::int64_t maxBitrate() const override { return maxBitrate_; }
    std::optional<Priority> bitratePriority() const override { return bitratePriority_; }
    std::optional<Priority> networkPriority() const override { return networkPriority_; }

    bool operator==(const AudioEncoding& other) const;
    // By bit rate alone.
    bool operator<(const AudioEncoding& other) const { return maxBitrate_ < other.maxBitrate_; }
    bool operator>(const AudioEncoding& other) const { return other < *this; }
    bool operator<=(const AudioEncoding& other) const { return !(other < *this); }
    bool operator>=(const AudioEncoding& other) const { return !(*this < other); }
    std::size_t hash() const;

    static const AudioEncoding& presetTelephone();
    static const AudioEncoding& presetSpeech();
    static const AudioEncoding& presetMusic();
    static const AudioEncoding& presetMusicStereo();
    static const AudioEncoding& presetMusicHighQuality();
    static const AudioEncoding& presetMusicHighQualityStereo();
    // The six presets, lowest first.
    static const std::vector<AudioEncoding>& presets();

private:
    std::int64_t maxBitrate_;
    std::optional<Priority> bitratePriority_;
    std::optional<Priority> networkPriority_;
};

// Which implementation performs a processing component. The WebRTC layer's mode codes: 0 automatic,
// 1 platform, 2 software.
enum class EchoCancellationMode { automatic, platform, software };
enum class AutoGainControlMode { automatic, platform, software };
enum class NoiseSuppressionMode { automatic, platform, software };
enum class HighpassFilterMode { automatic, software };

int toRTCCode(EchoCancellationMode mode);
int toRTCCode(AutoGainControlMode mode);
int toRTCCode(NoiseSuppressionMode mode);
int toRTCCode(HighpassFilterMode mode);

// From a WebRTC mode code; unknown codes (and 1 for the high-pass filter) give automatic.
template <typename Mode> Mode audioProcessingModeFromRTC(int code);
template <> EchoCancellationMode audioProcessingModeFromRTC<EchoCancellationMode>(int code);
template <> AutoGainControlMode audioProcessingModeFromRTC<AutoGainControlMode>(int code);
template <> NoiseSuppressionMode audioProcessingModeFromRTC<NoiseSuppressionMode>(int code);
template <> HighpassFilterMode audioProcessingModeFromRTC<HighpassFilterMode>(int code);

struct AudioProcessingOptions {
    bool echoCancellation = false;
    bool autoGainControl = false;
    bool noiseSuppression = false;
    bool highpassFilter = false;
    EchoCancellationMode echoCancellationMode = EchoCancellationMode::automatic;
    AutoGainControlMode autoGainControlMode = AutoGainControlMode::automatic;
    NoiseSuppressionMode noiseSuppressionMode = NoiseSuppressionMode::automatic;
    HighpassFilterMode highpassFilterMode = HighpassFilterMode::automatic;

    bool operator==(const AudioProcessingOptions&) const = default;
    std::size_t hash() const;

    // All switches off, all modes automatic.
    static AudioProcessingOptions noProcessing() { return {}; }
};

// One component as handed to the WebRTC audio processing: a switch and a mode code.
struct RTCAudioProcessingComponentOptions {
    bool enabled = false;
    int mode = 0;
    bool operator==(const RTCAudioProcessingComponentOptions&) const = default;
};

// The WebRTC audio processing options, in the WebRTC argument order (echo, noise, gain, high-pass).
struct RTCAudioProcessingOptions {
    RTCAudioProcessingComponentOptions echoCancellation;
    RTCAudioProcessingComponentOptions noiseSuppression;
    RTCAudioProcessingComponentOptions autoGainControl;
    RTCAudioProcessingComponentOptions highPassFilter;
    bool operator==(const RTCAudioProcessingOptions&) const = default;
};

RTCAudioProcessingOptions toRTCType(const AudioProcessingOptions& options);

enum class AudioProcessingImplementation : int {
    unknown = 0,
    disabled = 1,
    software = 2,
    platform = 3,
    softwareAndPlatform = 4,
};

// "Unknown", "Disabled", "Software", "Platform", "Software + Platform".
std::string description(AudioProcessingImplementation implementation);

enum class AudioProcessingOptionsResult { applied, stored };

class AudioProcessingOptionsError : public std::exception {
public:
    enum class Code { invalidState, invalidCombination, platformUnavailable, applyFailed };

    AudioProcessingOptionsError(Code code, std::string message);

    Code code() const { return code_; }
    const std::string& message() const { return message_; }
    // "Failed to set audio processing options: <code>[: <message>]".
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Code code_;
    std::string message_;
    std::string description_;
};

// The outcome the WebRTC layer reports for applied options: 0 applied, 1 stored; 2 invalid state,
// 3 invalid combination, 4 platform unavailable and anything else apply failed are thrown as
// AudioProcessingOptionsError carrying the WebRTC message.
AudioProcessingOptionsResult audioProcessingResultFromRTC(int code, const std::string& message);

template <typename Mode> struct AudioProcessingComponentRequest {
    bool isEnabled = false;
    Mode mode {};
    bool operator==(const AudioProcessingComponentRequest&) const = default;
};

struct AudioProcessingPathState {
    bool isResolved = false;
    bool isActive = false;
    bool operator==(const AudioProcessingPathState&) const = default;
};

template <typename Mode> struct AudioProcessingComponentState {
    std::optional<AudioProcessingComponentRequest<Mode>> requested;
    AudioProcessingPathState software;
    // Absent when the platform has no implementation of the component.
    std::optional<AudioProcessingPathState> platform;
    AudioProcessingImplementation effective = AudioProcessingImplementation::unknown;
    bool operator==(const AudioProcessingComponentState&) const = default;
};

struct AudioProcessingState {
    AudioProcessingComponentState<EchoCancellationMode> echoCancellation;
    AudioProcessingComponentState<NoiseSuppressionMode> noiseSuppression;
    AudioProcessingComponentState<AutoGainControlMode> autoGainControl;
    AudioProcessingComponentState<HighpassFilterMode> highpassFilter;
    bool operator==(const AudioProcessingState&) const = default;
};

// One component's resolved state as the WebRTC audio processing reports it.
struct RTCAudioProcessingComponentState {
    bool hasRequest = false;
    bool isEnabled = false;
    int mode = 0;
    bool isSoftwareResolved = false;
    bool isSoftwareActive = false;
    bool isPlatformAvailable = false;
    bool isPlatformResolved = false;
    bool isPlatformActive = false;
    int effective = 0;
};

struct RTCAudioProcessingState {
    RTCAudioProcessingComponentState echoCancellation;
    RTCAudioProcessingComponentState noiseSuppression;
    RTCAudioProcessingComponentState autoGainControl;
    RTCAudioProcessingComponentState highPassFilter;
};

AudioProcessingState toParlaneType(const RTCAudioProcessingState& state);

struct PlatformVoiceProcessingComponentState {
    bool isAvailable = false;
    bool isRequested = false;
    bool isActive = false;
    bool operator==(const PlatformVoiceProcessingComponentState&) const = default;
};

struct PlatformVoiceProcessingFlagState {
    bool isRequested = false;
    bool isActive = false;
    bool operator==(const PlatformVoiceProcessingFlagState&) const = default;
};

enum class PlatformVoiceProcessingTopology : int {
    independent = 0,
    echoCancellationAndNoiseSuppressionCoupled = 1,
};

std::optional<PlatformVoiceProcessingTopology> platformVoiceProcessingTopologyFromRaw(int rawValue);

struct PlatformVoiceProcessingState {
    PlatformVoiceProcessingTopology topology = PlatformVoiceProcessingTopology::independent;
    PlatformVoiceProcessingComponentState echoCancellation;
    PlatformVoiceProcessingComponentState noiseSuppression;
    PlatformVoiceProcessingComponentState autoGainControl;
    PlatformVoiceProcessingFlagState voiceProcessingEnabled;
    PlatformVoiceProcessingFlagState voiceProcessingBypassed;
    PlatformVoiceProcessingFlagState voiceProcessingAGCEnabled;
    bool operator==(const PlatformVoiceProcessingState&) const = default;
};

// The platform voice-processing state as the audio device module reports it.
struct RTCPlatformAudioProcessingState {
    int topology = 0;
    PlatformVoiceProcessingComponentState echoCancellation;
    PlatformVoiceProcessingComponentState noiseSuppression;
    PlatformVoiceProcessingComponentState autoGainControl;
    bool isVoiceProcessingEnabledRequested = false;
    bool isVoiceProcessingEnabledActive = false;
    bool isVoiceProcessingBypassedRequested = false;
    bool isVoiceProcessingBypassedActive = false;
    bool isVoiceProcessingAGCEnabledRequested = false;
    bool isVoiceProcessingAGCEnabledActive = false;
};

// Topology 1 is coupled; any other code independent.
PlatformVoiceProcessingState toParlaneType(const RTCPlatformAudioProcessingState& state);

} // namespace parlane

template <> struct std::hash<parlane::AudioEncoding> {
    std::size_t operator()(const parlane::AudioEncoding& e) const { return e.hash(); }
};

template <> struct std::hash<parlane::AudioProcessingOptions> {
    std::size_t operator()(const parlane::AudioProcessingOptions& o) const { return o.hash(); }
};
