#include "parlane/types/audio_options.h"

#include "parlane/types/hashing.h"

namespace parlane {

AudioProcessingOptions AudioCaptureOptions::audioProcessing() const
{
    return AudioProcessingOptions { echoCancellation, autoGainControl, noiseSuppression, highpassFilter,
        echoCancellationMode, autoGainControlMode, noiseSuppressionMode, highpassFilterMode };
}

std::set<zadivur::AudioTrackFeature> AudioCaptureOptions::toFeatures() const
{
    std::set<zadivur::AudioTrackFeature> features;
    if (echoCancellation) {
        features.insert(zadivur::TF_ECHO_CANCELLATION);
    }
    if (noiseSuppression) {
        features.insert(zadivur::TF_NOISE_SUPPRESSION);
    }
    if (autoGainControl) {
        features.insert(zadivur::TF_AUTO_GAIN_CONTROL);
    }
    return features;
}

std::size_t AudioCaptureOptions::hash() const
{
    return Hasher().combine(audioProcessing()).combine(typingNoiseDetection).finalize();
}

AudioPublishOptions AudioPublishOptions::withPreconnect(bool value) const
{
    AudioPublishOptions copy = *this;
    copy.preConnect = value;
    return copy;
}

std::set<zadivur::AudioTrackFeature> AudioPublishOptions::toFeatures() const
{
    std::set<zadivur::AudioTrackFeature> features;
    if (!dtx) {
        features.insert(zadivur::TF_NO_DTX);
    }
    if (preConnect) {
        features.insert(zadivur::TF_PRECONNECT_BUFFER);
    }
    return features;
}

std::size_t AudioPublishOptions::hash() const
{
    return Hasher()
        .combine(name)
        .combine(encoding)
        .combine(dtx)
        .combine(red)
        .combine(streamName)
        .combine(preConnect)
        .finalize();
}

} // namespace parlane
