#include "parlane/audio/wav_file.h"

#include "parlane/support/parlane_error.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

namespace parlane {
namespace {

using kovra::platform::AudioCommonFormat;
using kovra::platform::AudioFormat;
using kovra::platform::AudioPcmBuffer;

constexpr std::uint16_t kPcm = 1, kFloat = 3, kExtensible = 0xFFFE;

std::uint32_t le32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16
        | std::uint32_t(p[3]) << 24;
}

std::uint16_t le16(const unsigned char* p)
{
    return std::uint16_t(p[0] | p[1] << 8);
}

[[noreturn]] void notWav(const std::string& path, const std::string& why)
{
    throw ParlaneError(ParlaneErrorType::invalidParameter, "Unsupported audio file " + path + ": " + why);
}

float sampleAt(const unsigned char* p, std::uint16_t encoding, std::uint16_t bits)
{
    if (encoding == kFloat) {
        float value;
        std::uint32_t raw = le32(p);
        std::memcpy(&value, &raw, sizeof value);
        return std::isfinite(value) ? value : 0.0f;
    }
    switch (bits) {
    case 16:
        return float(std::int16_t(le16(p))) / 32768.0f;
    case 24: {
        std::int32_t v
            = std::int32_t(std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 24);
        return float(v >> 8) / 8388608.0f;
    }
    default:
        return float(double(std::int32_t(le32(p))) / 2147483648.0);
    }
}

void put16(std::vector<unsigned char>& out, std::uint16_t v)
{
    out.push_back(v & 0xFF);
    out.push_back(v >> 8);
}

void put32(std::vector<unsigned char>& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back((v >> (8 * i)) & 0xFF);
}

} // namespace

std::shared_ptr<AudioPcmBuffer> readWavFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ParlaneError(ParlaneErrorType::invalidParameter, "Cannot open audio file " + path);
    unsigned char riff[12];
    if (!in.read(reinterpret_cast<char*>(riff), 12) || std::memcmp(riff, "RIFF", 4)
        || std::memcmp(riff + 8, "WAVE", 4))
        notWav(path, "not a WAV file");
    std::uint16_t encoding = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    bool haveFormat = false;
    for (int chunks = 0; chunks < 64; ++chunks) {
        unsigned char header[8];
        if (!in.read(reinterpret_cast<char*>(header), 8))
            break;
        const std::uint32_t size = le32(header + 4);
        if (!std::memcmp(header, "fmt ", 4)) {
            if (size < 16 || size > 1024)
                notWav(path, "bad format chunk");
            std::vector<unsigned char> fmt(size);
            if (!in.read(reinterpret_cast<char*>(fmt.data()), size))
                notWav(path, "short format chunk");
            encoding = le16(&fmt[0]);
            channels = le16(&fmt[2]);
            rate = le32(&fmt[4]);
            bits = le16(&fmt[14]);
            if (encoding == kExtensible && size >= 26)
                encoding = le16(&fmt[24]); // the sub-format's first two bytes
            haveFormat = true;
        } else if (!std::memcmp(header, "data", 4)) {
            if (!haveFormat)
                notWav(path, "data before format");
            const bool supported = (encoding == kPcm && (bits == 16 || bits == 24 || bits == 32))
                || (encoding == kFloat && bits == 32);
            AudioFormat format;
            format.sampleRate = rate;
            format.channelCount = channels;
            if (!supported || !format.isValid())
                notWav(path, "encoding " + std::to_string(encoding) + "/" + std::to_string(bits) + " bits");
            const std::uint32_t frameBytes = std::uint32_t(bits / 8) * channels;
            // The data chunk's size, or what is left of the file when the size is unset or too large.
            const auto here = in.tellg();
            in.seekg(0, std::ios::end);
            const auto left = std::uint64_t(in.tellg() - here);
            in.seekg(here);
            const std::uint64_t bytes = std::min<std::uint64_t>(size, left);
            const std::uint64_t frames = bytes / frameBytes;
            auto buffer
                = frames <= (1u << 28) ? AudioPcmBuffer::create(format, std::uint32_t(frames)) : nullptr;
            if (!buffer)
                throw ParlaneError(ParlaneErrorType::soundPlayer, "Failed to allocate audio buffer");
            std::vector<unsigned char> raw(size_t(frames) * frameBytes);
            in.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size()));
            buffer->setFrameLength(std::uint32_t(frames));
            for (std::uint32_t c = 0; c < channels; ++c) {
                float* out = buffer->floatChannelData(c);
                for (std::uint64_t i = 0; i < frames; ++i)
                    out[i] = sampleAt(&raw[size_t(i) * frameBytes + c * (bits / 8)], encoding, bits);
            }
            return buffer;
        } else {
            in.seekg(std::streamoff(size + (size & 1)), std::ios::cur);
        }
    }
    notWav(path, "no data chunk");
}

WavFileWriter::WavFileWriter(const std::string& path, const AudioFormat& format)
    : m_stored(format)
{
    const bool supported = format.commonFormat == AudioCommonFormat::pcmInt16
        || format.commonFormat == AudioCommonFormat::pcmFloat32;
    AudioFormat check = format;
    if (!supported || !check.isValid())
        throw ParlaneError(ParlaneErrorType::invalidParameter, "Unsupported audio file settings for " + path);
    m_processing = format;
    m_processing.commonFormat = AudioCommonFormat::pcmFloat32;
    m_processing.interleaved = false;
    m_file = std::fopen(path.c_str(), "wb");
    if (!m_file || !updateHeader()) {
        if (m_file)
            std::fclose(m_file);
        m_file = nullptr;
        throw ParlaneError(ParlaneErrorType::invalidParameter, "Cannot create audio file " + path);
    }
}

WavFileWriter::~WavFileWriter()
{
    if (m_file) {
        updateHeader();
        std::fclose(m_file);
    }
}

bool WavFileWriter::updateHeader()
{
    const bool isFloat = m_stored.commonFormat == AudioCommonFormat::pcmFloat32;
    const std::uint16_t bits = isFloat ? 32 : 16;
    const std::uint32_t frameBytes = std::uint32_t(bits / 8) * m_stored.channelCount;
    const std::uint64_t dataBytes = std::min<std::uint64_t>(m_frames * frameBytes, 0xFFFFFFFFull - 36);
    std::vector<unsigned char> h;
    h.insert(h.end(), { 'R', 'I', 'F', 'F' });
    put32(h, std::uint32_t(36 + dataBytes));
    h.insert(h.end(), { 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ' });
    put32(h, 16);
    put16(h, isFloat ? kFloat : kPcm);
    put16(h, std::uint16_t(m_stored.channelCount));
    put32(h, std::uint32_t(m_stored.sampleRate));
    put32(h, std::uint32_t(m_stored.sampleRate) * frameBytes);
    put16(h, std::uint16_t(frameBytes));
    put16(h, bits);
    h.insert(h.end(), { 'd', 'a', 't', 'a' });
    put32(h, std::uint32_t(dataBytes));
    const long end = std::ftell(m_file);
    std::fseek(m_file, 0, SEEK_SET);
    const bool ok = std::fwrite(h.data(), 1, h.size(), m_file) == h.size();
    if (end > long(h.size()))
        std::fseek(m_file, end, SEEK_SET);
    return ok && std::fflush(m_file) == 0;
}

bool WavFileWriter::write(const AudioPcmBuffer& buffer)
{
    if (!m_file || !(buffer.format() == m_processing))
        return false;
    const bool isFloat = m_stored.commonFormat == AudioCommonFormat::pcmFloat32;
    const std::uint32_t channels = m_stored.channelCount, frames = buffer.frameLength();
    std::vector<unsigned char> out;
    out.reserve(size_t(frames) * channels * (isFloat ? 4 : 2));
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            const float v = buffer.floatChannelData(c)[i];
            if (isFloat) {
                std::uint32_t raw;
                std::memcpy(&raw, &v, sizeof raw);
                put32(out, raw);
            } else {
                const float clipped = std::clamp(v, -1.0f, 1.0f);
                put16(out, std::uint16_t(std::int16_t(std::lround(clipped * 32767.0f))));
            }
        }
    }
    if (std::fwrite(out.data(), 1, out.size(), m_file) != out.size())
        return false;
    m_frames += frames;
    return updateHeader();
}

} // namespace parlane
