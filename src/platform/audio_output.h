// Playing rendered audio on this computer's current output: a stream to the sound server's default
// sink, told when the default sink or the server changes.
#pragma once

#include "platform/audio_buffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kovra::platform {

struct AudioOutputOptions {
    /// Sound server address (the default server when absent).
    std::optional<std::string> server;
    std::string streamName = "kovra-desktop sounds";
};

/// Thread-safe. The render callback and the change handler run on the output's own thread.
class AudioOutput {
public:
    /// Fills `frames` frames of each planar channel (zeroed before the call).
    using Render
        = std::function<void(float* const* channels, std::uint32_t channelCount, std::uint32_t frames)>;
    virtual ~AudioOutput() = default;

    /// The default sink's rate and channels, as non-interleaved float; nullopt without a server.
    virtual std::optional<AudioFormat> outputFormat() = 0;
    /// Starts a stream in `format` to the default sink pulling from `render`; false when it failed.
    virtual bool start(const AudioFormat& format, Render render) = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    /// Called when the default sink or the server changes (or the server goes away).
    virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;
};

/// The PulseAudio (or PipeWire pulse) backend; nullptr without libpulse or a reachable server.
std::unique_ptr<AudioOutput> makeAudioOutput(const AudioOutputOptions& options);

} // namespace kovra::platform
