#include "engine/publisher/kovra_mic_output.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace kovra {

// ---- errors and lookup

KovraMicDeviceError::KovraMicDeviceError(Kind kind, int status, std::string text)
    : kind(kind)
    , status(status)
    , text(std::move(text))
{
    description_ = description();
}

std::string KovraMicDeviceError::description() const
{
    switch (kind) {
    case Kind::notInstalled:
        return "the \"Kovra Mic\" device is not installed on this computer";
    case Kind::couldNotBind:
        return "could not route audio to the Kovra Mic device (PulseAudio error " + std::to_string(status)
            + ")";
    case Kind::engineFailed:
        break;
    }
    return "could not start audio playback: " + text;
}

namespace KovraMicDeviceLookup {

std::optional<platform::SoundOutputDevice> pick(const std::vector<platform::SoundOutputDevice>& devices)
{
    for (const auto& device : devices)
        if (device.uid == platform::kMicDeviceUID)
            return device;
    return std::nullopt;
}

std::optional<platform::SoundOutputDevice> findDevice(const std::optional<std::string>& server)
{
    const auto devices = platform::listSoundOutputs(server);
    return devices ? pick(*devices) : std::nullopt;
}

std::optional<std::uint32_t> findDeviceID(const std::optional<std::string>& server)
{
    const auto device = findDevice(server);
    return device ? std::optional<std::uint32_t>(device->id) : std::nullopt;
}

bool isInstalled(const std::optional<std::string>& server)
{
    return findDeviceID(server).has_value();
}

} // namespace KovraMicDeviceLookup

std::uint32_t micOutputCapacity(std::uint32_t frames, double fromRate, double toRate)
{
    if (!(fromRate > 0) || !(toRate > 0))
        return 0;
    const double scaled = std::floor(double(frames) * (toRate / fromRate));
    return scaled + 1024.0 < double(1u << 28) ? std::uint32_t(scaled) + 1024 : 0;
}

// ---- the device

KovraMicDeviceOutput::KovraMicDeviceOutput(std::optional<std::string> server)
    : server_(std::move(server))
{
}

KovraMicDeviceOutput::~KovraMicDeviceOutput()
{
    stop();
}

void KovraMicDeviceOutput::start(const platform::AudioFormat& format)
{
    stop();
    const auto device = KovraMicDeviceLookup::findDevice(server_);
    if (!device)
        throw KovraMicDeviceError::notInstalled();
    std::unique_ptr<platform::MicDevicePlayback> playback;
    try {
        playback = platform::openMicDevicePlayback(server_, *device);
    } catch (const platform::MicPlaybackError& error) {
        switch (error.kind) {
        case platform::MicPlaybackError::Kind::noServer:
            throw KovraMicDeviceError::notInstalled();
        case platform::MicPlaybackError::Kind::bindFailed:
            throw KovraMicDeviceError::couldNotBind(error.status);
        case platform::MicPlaybackError::Kind::streamFailed:
            break;
        }
        throw KovraMicDeviceError::engineFailed(error.what());
    }
    platform::AudioFormat deviceFormat;
    deviceFormat.commonFormat = platform::AudioCommonFormat::pcmFloat32;
    deviceFormat.sampleRate = device->sampleRate;
    deviceFormat.channelCount = device->channels;
    deviceFormat.interleaved = false;
    std::unique_ptr<parlane::AudioConverter> converter;
    if (!(format == deviceFormat)) {
        converter = parlane::AudioConverter::create(format, deviceFormat, 1u << 28);
        if (!converter)
            throw KovraMicDeviceError::engineFailed(
                "cannot convert " + format.describe() + " to " + deviceFormat.describe());
    }
    deviceFormat_ = deviceFormat;
    converter_ = std::move(converter);
    playback_ = std::move(playback);
    running_ = true;
}

void KovraMicDeviceOutput::write(const platform::AudioPcmBuffer& buffer)
{
    if (!running_ || !deviceFormat_ || buffer.frameLength() == 0)
        return;
    std::shared_ptr<platform::AudioPcmBuffer> converted;
    const platform::AudioPcmBuffer* played = &buffer;
    if (converter_ && !(buffer.format() == *deviceFormat_)) {
        const std::uint32_t capacity
            = micOutputCapacity(buffer.frameLength(), buffer.format().sampleRate, deviceFormat_->sampleRate);
        if (capacity == 0)
            return;
        converted = converter_->convert(buffer);
        if (!converted || converted->frameLength() == 0 || converted->frameLength() > capacity)
            return; // a conversion error drops the buffer
        played = converted.get();
    } else if (!(buffer.format() == *deviceFormat_)) {
        return;
    }
    const std::uint32_t channels = deviceFormat_->channelCount;
    const std::uint32_t frames = played->frameLength();
    interleaved_.resize(size_t(frames) * channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
        const float* in = played->floatChannelData(c);
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float v = in[i];
            interleaved_[size_t(i) * channels + c] = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
        }
    }
    playback_->write(interleaved_.data(), frames);
}

void KovraMicDeviceOutput::stop()
{
    if (!running_)
        return;
    running_ = false;
    if (playback_)
        droppedBefore_ += playback_->droppedFrames();
    playback_.reset();
    converter_.reset();
    deviceFormat_.reset();
}

std::uint64_t KovraMicDeviceOutput::droppedFrames() const
{
    return droppedBefore_ + (playback_ ? playback_->droppedFrames() : 0);
}

std::chrono::microseconds KovraMicDeviceOutput::delay() const
{
    return playback_ ? playback_->delay() : std::chrono::microseconds(0);
}

// ---- the WAV probe

namespace {

void putLittleEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

std::int16_t probeSample(const platform::AudioPcmBuffer& buffer, std::uint32_t channel, std::uint32_t frame)
{
    const auto& f = buffer.format();
    const std::uint32_t array = f.interleaved ? 0 : channel;
    const std::uint32_t index = f.interleaved ? frame * f.channelCount + channel : frame;
    switch (f.commonFormat) {
    case platform::AudioCommonFormat::pcmInt16:
        return buffer.int16ChannelData(array)[index];
    case platform::AudioCommonFormat::pcmFloat32: {
        const float v = buffer.floatChannelData(array)[index];
        if (!std::isfinite(v))
            return 0;
        return std::int16_t(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    }
    case platform::AudioCommonFormat::pcmInt32:
        return std::int16_t(buffer.int32ChannelData(array)[index] >> 16);
    case platform::AudioCommonFormat::pcmFloat64: {
        const double v = static_cast<const double*>(buffer.rawChannelData(array))[index];
        if (!std::isfinite(v))
            return 0;
        return std::int16_t(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0));
    }
    default:
        return 0;
    }
}

} // namespace

WavProbeMicOutput::WavProbeMicOutput(std::string path)
    : path_(std::move(path))
{
}

std::shared_ptr<WavProbeMicOutput> WavProbeMicOutput::fromEnvironment()
{
    const char* path = std::getenv("KOVRA_MIC_WAV");
    if (!path || !*path)
        return nullptr;
    return std::make_shared<WavProbeMicOutput>(path);
}

WavProbeMicOutput::~WavProbeMicOutput()
{
    stop();
}

void WavProbeMicOutput::start(const platform::AudioFormat& format)
{
    stop();
    std::error_code ignored;
    const auto folder = std::filesystem::path(path_).parent_path();
    if (!folder.empty())
        std::filesystem::create_directories(folder, ignored);
    if (!format.isValid() || format.channelCount > 8)
        throw std::runtime_error("cannot write " + format.describe() + " into " + path_);
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    if (!file)
        throw std::runtime_error("could not create " + path_ + ": " + std::strerror(errno));
    file_ = file;
    dataBytes_ = 0;
    sampleRate_ = std::uint32_t(format.sampleRate);
    channels_ = std::uint16_t(format.channelCount);
    writeHeader();
}

void WavProbeMicOutput::writeHeader()
{
    std::vector<std::uint8_t> h { 'R', 'I', 'F', 'F' };
    putLittleEndian(h, 36 + dataBytes_, 4);
    for (char c : std::string("WAVEfmt "))
        h.push_back(std::uint8_t(c));
    putLittleEndian(h, 16, 4);
    putLittleEndian(h, 1, 2); // integer PCM
    putLittleEndian(h, channels_, 2);
    putLittleEndian(h, sampleRate_, 4);
    putLittleEndian(h, sampleRate_ * channels_ * 2, 4);
    putLittleEndian(h, channels_ * 2u, 2);
    putLittleEndian(h, 16, 2);
    for (char c : std::string("data"))
        h.push_back(std::uint8_t(c));
    putLittleEndian(h, dataBytes_, 4);
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(h.data(), 1, h.size(), file_);
    std::fseek(file_, 0, SEEK_END);
}

void WavProbeMicOutput::write(const platform::AudioPcmBuffer& buffer)
{
    const auto& f = buffer.format();
    if (!file_ || f.channelCount != channels_)
        return; // one layout per file
    std::vector<std::uint8_t> pcm;
    pcm.reserve(size_t(buffer.frameLength()) * f.channelCount * 2);
    for (std::uint32_t frame = 0; frame < buffer.frameLength(); ++frame)
        for (std::uint32_t ch = 0; ch < f.channelCount; ++ch)
            putLittleEndian(pcm, std::uint16_t(probeSample(buffer, ch, frame)), 2);
    if (std::uint64_t(dataBytes_) + pcm.size() > 0xFFFFFF00u)
        return; // the WAV size fields are 32-bit
    if (std::fwrite(pcm.data(), 1, pcm.size(), file_) != pcm.size())
        return;
    dataBytes_ += std::uint32_t(pcm.size());
    writeHeader();
    std::fflush(file_);
}

void WavProbeMicOutput::stop()
{
    if (!file_)
        return;
    std::fclose(file_);
    file_ = nullptr;
}

} // namespace kovra
