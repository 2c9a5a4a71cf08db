#pragma once

// Microphone capture options (processing switches and modes) and audio publish options, with the protocol
// audio features each announces.

#include "parlane/types/audio_types.h"
#include "parlane/types/publish_options.h"
#include "zadivur_models.pb.h"

#include <cstddef>
#include <optional>
#include <set>
#include <string>

namespace parlane {

struct AudioCaptureOptions : CaptureOptions {
    static constexpr bool defaultEchoCancellation = true;
    static constexpr bool defaultAutoGainControl = true;
    static constexpr bool defaultNoiseSuppression = true;

    bool echoCancellation = defaultEchoCancellation;
    bool autoGainControl = defaultAutoGainControl;
    bool noiseSuppression = defaultNoiseSuppression;
    bool highpassFilter = false;
    bool typingNoiseDetection = false;
    EchoCancellationMode echoCancellationMode = EchoCancellationMode::automatic;
    AutoGainControlMode autoGainControlMode = AutoGainControlMode::automatic;
    NoiseSuppressionMode noiseSuppressionMode = NoiseSuppressionMode::automatic;
    HighpassFilterMode highpassFilterMode = HighpassFilterMode::automatic;

    AudioCaptureOptions() = default;
    // The five switches as given, every mode automatic.
    AudioCaptureOptions(bool echoCancellation, bool autoGainControl, bool noiseSuppression,
        bool highpassFilter, bool typingNoiseDetection)
        : echoCancellation(echoCancellation)
        , autoGainControl(autoGainControl)
        , noiseSuppression(noiseSuppression)
        , highpassFilter(highpassFilter)
        , typingNoiseDetection(typingNoiseDetection)
    {
    }

    // Every switch off, every mode automatic.
    static AudioCaptureOptions noProcessing()
    {
        return AudioCaptureOptions(false, false, false, false, false);
    }

    // The four switches and modes, without typing-noise detection.
    AudioProcessingOptions audioProcessing() const;
    // Echo cancellation, noise suppression and gain control when on.
    std::set<zadivur::AudioTrackFeature> toFeatures() const;

    bool operator==(const AudioCaptureOptions&) const = default;
    std::size_t hash() const;
};

struct AudioPublishOptions : TrackPublishOptions {
    std::optional<std::string> name;
    // Absent: the publisher uses AudioEncoding::presetMusic().
    std::optional<AudioEncoding> encoding;
    bool dtx = true;
    bool red = true;
    std::optional<std::string> streamName;
    // The track carries audio recorded before the room connected.
    bool preConnect = false;

    AudioPublishOptions withPreconnect(bool preConnect) const;
    // TF_NO_DTX when DTX is off; TF_PRECONNECT_BUFFER with pre-connect audio.
    std::set<zadivur::AudioTrackFeature> toFeatures() const;

    bool operator==(const AudioPublishOptions&) const = default;
    std::size_t hash() const;
};

} // namespace parlane
