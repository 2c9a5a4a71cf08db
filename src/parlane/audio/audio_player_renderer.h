// An audio renderer that plays every buffer handed to it on this computer's current output.
#pragma once

#include "parlane/audio/audio_converter.h"
#include "parlane/track/audio_renderer.h"
#include "webrtc/audio_device_module.h"

#include <memory>
#include <mutex>
#include <optional>

namespace kovra::platform {
class AudioOutput;
}

namespace parlane {

/// Its own engine and player node on the output's default sink; each buffer is converted to the
/// output format (one converter per input format) and queued. Thread-safe: rendering, start()
/// and stop() are serialised by one lock over the engine state and the converter.
class AudioPlayerRenderer : public AudioRenderer {
public:
    /// `output`: nullptr for the default sound server's default sink.
    explicit AudioPlayerRenderer(std::shared_ptr<kovra::platform::AudioOutput> output = nullptr);
    ~AudioPlayerRenderer() override;

    /// Reads the output format afresh, connects and starts; throws ParlaneError audioEngine when
    /// there is no output or it does not start (the format read stays).
    void start();
    void stop();
    /// Dropped before the first start(), after stop(), or when no converter bridges its format.
    void render(const kovra::platform::AudioPcmBuffer& pcmBuffer) override;

    std::optional<kovra::platform::AudioFormat> outputFormat() const;
    /// Converters made so far (one per change of input format or output format).
    int convertersMade() const;
    const std::shared_ptr<kovra::webrtc::AudioPlayerNode>& playerNode() const { return m_node; }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<kovra::platform::AudioOutput> m_output;
    const std::shared_ptr<kovra::webrtc::AudioEngine> m_engine;
    const std::shared_ptr<kovra::webrtc::AudioPlayerNode> m_node;
    std::unique_ptr<AudioConverter> m_oldConverter;
    std::optional<kovra::platform::AudioFormat> m_outputFormat;
    int m_convertersMade = 0;
};

} // namespace parlane
