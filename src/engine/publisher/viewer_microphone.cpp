#include "engine/publisher/viewer_microphone.h"

#include "parlane/participant/remote_participant.h"
#include "parlane/publications/remote_track_publication.h"
#include "parlane/track/remote_audio_track.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace kovra {

namespace ViewerMic {

bool accepts(const std::string& identity, const std::optional<std::string>& metadata,
    const ParticipantAttributes& attributes)
{
    if (identity.empty() || SessionAdmission::isHostLeg(identity)
        || SessionAdmission::isProbe(identity, attributes))
        return false;
    return SessionAdmission::kind(identity, metadata, attributes) == SessionKind::primary;
}

} // namespace ViewerMic

namespace {

void putLittleEndian(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

int16_t micSample(const platform::AudioPcmBuffer& buffer, uint32_t channel, uint32_t frame)
{
    const auto& f = buffer.format();
    const uint32_t array = f.interleaved ? 0 : channel;
    const uint32_t index = f.interleaved ? frame * f.channelCount + channel : frame;
    switch (f.commonFormat) {
    case platform::AudioCommonFormat::pcmInt16:
        return buffer.int16ChannelData(array)[index];
    case platform::AudioCommonFormat::pcmFloat32: {
        const float v = buffer.floatChannelData(array)[index];
        if (!std::isfinite(v))
            return 0;
        return int16_t(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    }
    case platform::AudioCommonFormat::pcmInt32:
        return int16_t(buffer.int32ChannelData(array)[index] >> 16);
    default:
        return 0;
    }
}

} // namespace

std::shared_ptr<WavProbeMicOutput> WavProbeMicOutput::open(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return nullptr;
    auto output = std::shared_ptr<WavProbeMicOutput>(new WavProbeMicOutput(file));
    std::lock_guard guard(output->lock_);
    output->writeHeaderLocked();
    return output;
}

std::shared_ptr<WavProbeMicOutput> WavProbeMicOutput::fromEnvironment()
{
    const char* path = std::getenv("KOVRA_MIC_WAV");
    if (!path || !*path)
        return nullptr;
    return open(path);
}

std::shared_ptr<VirtualMicOutput> VirtualMicOutput::shared()
{
    static std::mutex lock;
    static std::shared_ptr<VirtualMicOutput> output;
    std::lock_guard guard(lock);
    if (!output)
        if (auto mic = platform::openVirtualMicrophone())
            output = std::shared_ptr<VirtualMicOutput>(new VirtualMicOutput(std::move(mic)));
    return output;
}

VirtualMicOutput::VirtualMicOutput(std::unique_ptr<platform::VirtualMicrophone> mic)
    : mic_(std::move(mic))
{
}

void VirtualMicOutput::write(const platform::AudioPcmBuffer& buffer)
{
    mic_->write(buffer);
}

std::string VirtualMicOutput::sourceName() const
{
    return mic_->sourceName();
}

WavProbeMicOutput::WavProbeMicOutput(std::FILE* file)
    : file_(file)
{
}

WavProbeMicOutput::~WavProbeMicOutput()
{
    if (file_)
        std::fclose(file_);
}

void WavProbeMicOutput::writeHeaderLocked()
{
    std::vector<uint8_t> h { 'R', 'I', 'F', 'F' };
    putLittleEndian(h, 36 + dataBytes_, 4);
    for (char c : std::string("WAVEfmt "))
        h.push_back(uint8_t(c));
    putLittleEndian(h, 16, 4);
    putLittleEndian(h, 1, 2); // PCM
    putLittleEndian(h, channels_, 2);
    putLittleEndian(h, sampleRate_, 4);
    putLittleEndian(h, sampleRate_ * channels_ * 2, 4);
    putLittleEndian(h, channels_ * 2u, 2);
    putLittleEndian(h, 16, 2);
    for (char c : std::string("data"))
        h.push_back(uint8_t(c));
    putLittleEndian(h, dataBytes_, 4);
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(h.data(), 1, h.size(), file_);
    std::fseek(file_, 0, SEEK_END);
}

void WavProbeMicOutput::write(const platform::AudioPcmBuffer& buffer)
{
    const auto& f = buffer.format();
    if (f.channelCount == 0 || f.channelCount > 8 || !(f.sampleRate > 0))
        return;
    std::vector<uint8_t> pcm;
    pcm.reserve(size_t(buffer.frameLength()) * f.channelCount * 2);
    for (uint32_t frame = 0; frame < buffer.frameLength(); ++frame) {
        for (uint32_t ch = 0; ch < f.channelCount; ++ch)
            putLittleEndian(pcm, uint16_t(micSample(buffer, ch, frame)), 2);
    }
    std::lock_guard guard(lock_);
    if (dataBytes_ == 0) {
        sampleRate_ = uint32_t(f.sampleRate);
        channels_ = uint16_t(f.channelCount);
    } else if (channels_ != f.channelCount) {
        return; // one layout per file
    }
    if (uint64_t(dataBytes_) + pcm.size() > 0xFFFFFF00u)
        return; // the WAV size fields are 32-bit
    std::fwrite(pcm.data(), 1, pcm.size(), file_);
    dataBytes_ += uint32_t(pcm.size());
    writeHeaderLocked();
    std::fflush(file_);
}

void ViewerMicrophoneReceiver::setOutput(std::shared_ptr<MicOutput> output)
{
    std::lock_guard guard(lock_);
    output_ = std::move(output);
}

void ViewerMicrophoneReceiver::render(const platform::AudioPcmBuffer& buffer)
{
    std::shared_ptr<MicOutput> output;
    {
        std::lock_guard guard(lock_);
        output = output_;
    }
    if (output)
        output->write(buffer);
}

ViewerMicRouter::ViewerMicRouter(
    std::function<void(const std::string&)> log, std::function<std::shared_ptr<MicOutput>()> makeOutput)
    : log_(std::move(log))
    , makeOutput_(std::move(makeOutput))
{
}

void ViewerMicRouter::roomParticipantDidSubscribeTrack(parlane::Room&,
    const std::shared_ptr<parlane::RemoteParticipant>& participant,
    const std::shared_ptr<parlane::RemoteTrackPublication>& publication)
{
    auto audio
        = publication ? std::dynamic_pointer_cast<parlane::RemoteAudioTrack>(publication->track()) : nullptr;
    if (!audio || !participant)
        return;
    const std::string identity
        = participant->identity() ? participant->identity()->stringValue() : std::string();
    // Only the leg's own primary viewers speak into the host's microphone: another host leg, a QA
    // session or a probe may subscribe audio too, and must not reach apps recording the mic.
    if (!ViewerMic::accepts(identity, participant->metadata(), participant->attributes())) {
        log_("mic: " + (identity.empty() ? std::string("?") : identity)
            + "'s audio is not played into the microphone (not a primary viewer)");
        return;
    }
    audio->setVolume(0); // heard through the microphone only, never on the host's speakers
    receiver_->setOutput(makeOutput_ ? makeOutput_() : nullptr);
    audio->addAudioRenderer(receiver_);
    log_("mic: " + identity + "'s microphone → the host microphone");
}

} // namespace kovra
