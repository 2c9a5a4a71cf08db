// WAV files read and written by our own code: 16-, 24- and 32-bit integer PCM and 32-bit float,
// plain or extensible headers.
#pragma once

#include "platform/audio_buffer.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace parlane {

/// Reads the whole file into one buffer in its processing format (non-interleaved float at the
/// file's rate and channels). Throws ParlaneError: soundPlayer "Failed to allocate audio buffer" for
/// a file too long for one buffer; invalidParameter for a file that cannot be opened or is no WAV
/// file of a supported encoding.
std::shared_ptr<kovra::platform::AudioPcmBuffer> readWavFile(const std::string& path);

/// A WAV file open for appending; the header's sizes are kept up to date at every write.
class WavFileWriter {
public:
    /// `format`: the stored encoding (16-bit integer or 32-bit float; rate and channels). Throws
    /// ParlaneError invalidParameter when the file cannot be made or the encoding is not supported.
    WavFileWriter(const std::string& path, const kovra::platform::AudioFormat& format);
    ~WavFileWriter();
    WavFileWriter(const WavFileWriter&) = delete;
    WavFileWriter& operator=(const WavFileWriter&) = delete;

    /// The format buffers are written in: non-interleaved float at the file's rate and channels.
    const kovra::platform::AudioFormat& processingFormat() const { return m_processing; }
    /// Appends the valid frames of `buffer` (in processingFormat()); false when the write failed.
    bool write(const kovra::platform::AudioPcmBuffer& buffer);
    std::uint64_t framesWritten() const { return m_frames; }

private:
    bool updateHeader();
    std::FILE* m_file = nullptr;
    kovra::platform::AudioFormat m_stored, m_processing;
    std::uint64_t m_frames = 0;
};

} // namespace parlane
