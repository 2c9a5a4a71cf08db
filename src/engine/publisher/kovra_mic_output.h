// Where a viewer's microphone goes on the host: the "Kovra Mic" device (found by its UID and played
// at the device's own rate and channels, converted when the buffers differ), or a WAV probe file
// when KOVRA_MIC_WAV names one.
#pragma once

#include "parlane/audio/audio_converter.h"
#include "platform/audio_buffer.h"
#include "platform/mic_device.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

/// The destination of a viewer's microphone. Used from one serial queue only.
class KovraMicOutput {
public:
    virtual ~KovraMicOutput() = default;
    /// Readies the output for buffers of `format`; throws what stops it.
    virtual void start(const platform::AudioFormat& format) = 0;
    /// Plays or stores one buffer; never fails (what cannot be taken is dropped).
    virtual void write(const platform::AudioPcmBuffer& buffer) = 0;
    /// A second stop does nothing; the output can be started again.
    virtual void stop() = 0;
    /// For the log line after a start.
    virtual std::string whereItWent() const = 0;
    /// Frames dropped because the destination could not take them in time.
    virtual std::uint64_t droppedFrames() const { return 0; }
};

class KovraMicDeviceError : public std::exception {
public:
    enum class Kind { notInstalled, couldNotBind, engineFailed };
    static KovraMicDeviceError notInstalled() { return { Kind::notInstalled, 0, {} }; }
    static KovraMicDeviceError couldNotBind(int status) { return { Kind::couldNotBind, status, {} }; }
    static KovraMicDeviceError engineFailed(std::string text)
    {
        return { Kind::engineFailed, 0, std::move(text) };
    }
    Kind kind;
    int status;
    std::string text;
    /// The user text.
    std::string description() const;
    const char* what() const noexcept override { return description_.c_str(); }

private:
    KovraMicDeviceError(Kind kind, int status, std::string text);
    std::string description_;
};

namespace KovraMicDeviceLookup {
/// The first device whose UID is exactly "KovraMicrophoneDevice_UID", in the order given.
std::optional<platform::SoundOutputDevice> pick(const std::vector<platform::SoundOutputDevice>& devices);
/// The device as the sound server lists it now (none: no server, or no such device).
std::optional<platform::SoundOutputDevice> findDevice(const std::optional<std::string>& server = {});
std::optional<std::uint32_t> findDeviceID(const std::optional<std::string>& server = {});
bool isInstalled(const std::optional<std::string>& server = {});
} // namespace KovraMicDeviceLookup

/// Output frames a buffer of `frames` at `fromRate` needs at `toRate`: the ratio, rounded down, plus
/// 1,024 (960 frames at 48 kHz into 44.1 kHz: 882 + 1,024).
std::uint32_t micOutputCapacity(std::uint32_t frames, double fromRate, double toRate);

/// Plays into the "Kovra Mic" device at its own sample format; the queue towards it is bounded
/// (200 ms), the oldest audio dropped and counted when the clocks drift apart.
class KovraMicDeviceOutput : public KovraMicOutput {
public:
    /// `server`: the sound server (none: the default one).
    explicit KovraMicDeviceOutput(std::optional<std::string> server = {});
    ~KovraMicDeviceOutput() override;
    void start(const platform::AudioFormat& format) override;
    void write(const platform::AudioPcmBuffer& buffer) override;
    void stop() override;
    std::string whereItWent() const override { return "playing into the Kovra Mic device"; }
    std::uint64_t droppedFrames() const override;
    /// The device's format while running.
    std::optional<platform::AudioFormat> deviceFormat() const { return deviceFormat_; }
    /// Audio written but not yet heard on the device (zero when stopped).
    std::chrono::microseconds delay() const;

private:
    const std::optional<std::string> server_;
    bool running_ = false;
    std::optional<platform::AudioFormat> deviceFormat_;
    std::unique_ptr<parlane::AudioConverter> converter_;
    std::unique_ptr<platform::MicDevicePlayback> playback_;
    std::vector<float> interleaved_;
    std::uint64_t droppedBefore_ = 0; // by the playbacks of earlier starts
};

/// A 16-bit little-endian PCM WAV file at the incoming rate and channels; the header's sizes are
/// kept true after every write.
class WavProbeMicOutput : public KovraMicOutput {
public:
    explicit WavProbeMicOutput(std::string path);
    /// From KOVRA_MIC_WAV when set and not empty.
    static std::shared_ptr<WavProbeMicOutput> fromEnvironment();
    ~WavProbeMicOutput() override;
    /// Creates the folder (a failure there is ignored) and the file; throws when it cannot.
    void start(const platform::AudioFormat& format) override;
    void write(const platform::AudioPcmBuffer& buffer) override;
    void stop() override;
    std::string whereItWent() const override { return "writing " + path_; }

private:
    void writeHeader();
    const std::string path_;
    std::FILE* file_ = nullptr;
    std::uint32_t dataBytes_ = 0;
    std::uint32_t sampleRate_ = 48000;
    std::uint16_t channels_ = 1;
};

} // namespace kovra
