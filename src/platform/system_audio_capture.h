#pragma once
// What the machine plays: the monitor of the default output (or of a named one), or what some
// processes play, recorded as non-interleaved float PCM blocks of about 10 ms on a backend
// thread. The screen capture's application audio comes from here. Backends: PulseAudio (also PipeWire's pulse server) and a
// simulated tone.

#include "platform/audio_buffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::platform {

struct SystemAudioCaptureOptions {
    int sampleRate = 48000; // 8000..192000
    int channelCount = 2; // 1..8
    std::optional<std::string> server; // PulseAudio server address; the default server when absent
    std::string outputName; // the output whose monitor is recorded; empty: the default output
    // When not empty, only what these processes play (the newest of their playback streams), on
    // whichever output it plays; nothing while they play nothing.
    std::vector<int32_t> processIds;
    double simToneHz = 440; // sim only: the tone it plays
};

class SystemAudioCapture {
public:
    // A block of samples (frameLength frames) and the monotonic time of its first frame.
    using BufferHandler
        = std::function<void(const std::shared_ptr<AudioPcmBuffer>&, int64_t presentationTimeNs)>;

    virtual ~SystemAudioCapture() = default;
    virtual std::string_view backendName() const = 0;
    // The source recorded ("speakers.monitor"); empty before start().
    virtual std::string sourceName() const = 0;
    // Starts recording into `handler`, which runs on the backend's thread and must not block.
    // Throws CaptureError: unsupportedHere when there is no such output, needsRestart when the
    // sound server went away, transient while already running.
    virtual void start(BufferHandler handler) = 0;
    // Stops; no handler call runs or follows once it returns. Idempotent. Not from the handler.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
};

enum class SystemAudioBackend { pulse, sim };

// The recorder of a backend. PulseAudio: nullptr when libpulse is missing or no server answers.
std::unique_ptr<SystemAudioCapture> makeSystemAudioCapture(
    SystemAudioBackend backend, const SystemAudioCaptureOptions& options = {});

// Checks options; throws CaptureError (invalidArgument) naming the first bad field.
void validateSystemAudioOptions(const SystemAudioCaptureOptions& options);

// Splits `frames` interleaved frames of `channels` floats into a non-interleaved float buffer.
std::shared_ptr<AudioPcmBuffer> deinterleavedFloatBuffer(
    const float* interleaved, uint32_t frames, int channels, int sampleRate);

} // namespace kovra::platform
