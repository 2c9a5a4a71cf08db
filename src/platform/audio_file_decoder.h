// Audio files decoded whole by the system's decoders (GStreamer's decodebin through playbin):
// whatever the installed plug-ins read, such as Ogg Vorbis, Opus, FLAC, MP3 or WAV.
#pragma once

#include "platform/audio_buffer.h"

#include <memory>
#include <string>

namespace kovra::platform {

struct DecodedAudio {
    /// Non-interleaved 32-bit float at the file's rate and channels; null on failure.
    std::shared_ptr<AudioPcmBuffer> buffer;
    /// Why it failed: the decoder's word, or "too long for one buffer".
    std::string error;
};

/// Blocks until the whole file is decoded (at most `limitSeconds`); call it off the main thread.
DecodedAudio decodeAudioFile(const std::string& path, int limitSeconds = 30);

} // namespace kovra::platform
