// A viewer's microphone played on the host: only the leg's primary viewers count (never another
// host leg, a QA session or a probe), their subscribed audio is muted on the host's own speakers
// and handed to the microphone receiver, which writes it to its output: the host's virtual
// microphone, or a WAV probe file when KOVRA_MIC_WAV names one.
#pragma once

#include "engine/admission/session_admission.h"
#include "parlane/core/room_delegate.h"
#include "parlane/track/audio_renderer.h"
#include "platform/virtual_microphone.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kovra {

namespace ViewerMic {
/// Whether this participant's audio may reach the host's microphone.
bool accepts(const std::string& identity, const std::optional<std::string>& metadata,
    const ParticipantAttributes& attributes);
} // namespace ViewerMic

/// Where received microphone audio goes.
class MicOutput {
public:
    virtual ~MicOutput() = default;
    virtual void write(const platform::AudioPcmBuffer& buffer) = 0;
};

/// 16-bit PCM WAV file; the header's sizes are kept true after every write.
class WavProbeMicOutput : public MicOutput {
public:
    /// None when the file cannot be created.
    static std::shared_ptr<WavProbeMicOutput> open(const std::string& path);
    /// From KOVRA_MIC_WAV when set and not empty.
    static std::shared_ptr<WavProbeMicOutput> fromEnvironment();
    ~WavProbeMicOutput() override;
    void write(const platform::AudioPcmBuffer& buffer) override;

private:
    explicit WavProbeMicOutput(std::FILE* file);
    void writeHeaderLocked();
    std::mutex lock_;
    std::FILE* file_ = nullptr;
    uint32_t dataBytes_ = 0;
    uint32_t sampleRate_ = 48000;
    uint16_t channels_ = 1;
};

/// The host's virtual microphone (one per process, opened at first use and kept): applications
/// on this desktop hear the viewer by recording its source.
class VirtualMicOutput : public MicOutput {
public:
    /// None when no sound server could make the device.
    static std::shared_ptr<VirtualMicOutput> shared();
    void write(const platform::AudioPcmBuffer& buffer) override;
    std::string sourceName() const;

private:
    explicit VirtualMicOutput(std::unique_ptr<platform::VirtualMicrophone> mic);
    std::unique_ptr<platform::VirtualMicrophone> mic_;
};

class ViewerMicrophoneReceiver : public parlane::AudioRenderer {
public:
    void setOutput(std::shared_ptr<MicOutput> output);
    void render(const platform::AudioPcmBuffer& buffer) override;

private:
    std::mutex lock_;
    std::shared_ptr<MicOutput> output_;
};

/// The leg's room delegate for subscribed viewer audio.
class ViewerMicRouter : public parlane::RoomDelegate {
public:
    /// `makeOutput`: the output for a newly subscribed microphone (none: nothing is written).
    ViewerMicRouter(
        std::function<void(const std::string&)> log, std::function<std::shared_ptr<MicOutput>()> makeOutput);
    void roomParticipantDidSubscribeTrack(parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>&,
        const std::shared_ptr<parlane::RemoteTrackPublication>&) override;
    const std::shared_ptr<ViewerMicrophoneReceiver>& receiver() const { return receiver_; }

private:
    std::function<void(const std::string&)> log_;
    std::function<std::shared_ptr<MicOutput>()> makeOutput_;
    const std::shared_ptr<ViewerMicrophoneReceiver> receiver_ = std::make_shared<ViewerMicrophoneReceiver>();
};

} // namespace kovra
