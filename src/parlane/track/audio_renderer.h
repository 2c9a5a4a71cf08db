// Consumers of PCM audio and the fan-out that feeds them from a WebRTC audio track.
#pragma once

#include "parlane/support/multicast_delegate.h"
#include "platform/audio_buffer.h"
#include "webrtc/media_stream_track.h"

#include <memory>

namespace parlane {

/// Receives PCM buffers, on a thread of the audio pipeline (never the caller's).
class AudioRenderer {
public:
    virtual ~AudioRenderer() = default;
    virtual void render(const kovra::platform::AudioPcmBuffer& pcmBuffer) = 0;
};

/// Interleaved 16-bit PCM as a new non-interleaved 16-bit buffer; nullptr for empty or bad input.
std::shared_ptr<kovra::platform::AudioPcmBuffer> pcmBufferFromInterleaved(
    const int16_t* samples, int framesPerChannel, int sampleRate, int channels);

/// Registered with a WebRTC audio track: each PCM chunk of the track becomes one non-interleaved
/// 16-bit buffer handed to every renderer (held weakly, once each) on the adapter's own queue.
class AudioRendererAdapter : public MulticastDelegate<AudioRenderer>, public kovra::webrtc::AudioSink {
public:
    AudioRendererAdapter();
    void onData(const int16_t* samples, int framesPerChannel, int sampleRate, int channels) override;
};

} // namespace parlane
