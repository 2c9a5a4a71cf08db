#include "cable/cable_wire.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kovra::cable {

static_assert(std::endian::native == std::endian::little, "the frame hash reads words in place");

std::optional<CableMsgType> msgTypeFrom(uint8_t wire)
{
    if (wire < 1 || wire > 8)
        return std::nullopt;
    return CableMsgType(wire);
}

namespace le {
void put32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void putF64(unsigned char* p, double v)
{
    put64(p, std::bit_cast<uint64_t>(v));
}
uint32_t get32(const unsigned char* p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
uint64_t get64(const unsigned char* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
double getF64(const unsigned char* p)
{
    return std::bit_cast<double>(get64(p));
}
} // namespace le

std::array<unsigned char, CableConfig::wireSize> CableConfig::encode() const
{
    std::array<unsigned char, wireSize> out {};
    const uint32_t fields[] = { version, width, height, bytesPerRow, stripRows, refreshHz, pixelFormat };
    for (size_t i = 0; i < 7; ++i)
        le::put32(out.data() + 4 * i, fields[i]);
    return out;
}

std::optional<CableConfig> CableConfig::decode(std::string_view bytes)
{
    if (bytes.size() != wireSize)
        return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    CableConfig c;
    uint32_t* fields[]
        = { &c.version, &c.width, &c.height, &c.bytesPerRow, &c.stripRows, &c.refreshHz, &c.pixelFormat };
    for (size_t i = 0; i < 7; ++i)
        *fields[i] = le::get32(p + 4 * i);
    return c;
}

uint32_t CableConfig::stripCount() const
{
    return stripRows == 0 ? 0 : (height + stripRows - 1) / stripRows;
}

bool CableConfig::isSane() const
{
    const uint64_t w = width;
    return version == cableProtocolVersion && width >= 16 && width <= 16384 && height >= 16 && height <= 16384
        && bytesPerRow >= 4 * w && bytesPerRow <= 4 * w + 4096 && stripRows >= 8 && stripCount() <= 64;
}

uint64_t CableConfig::allStripsMask() const
{
    const uint32_t n = stripCount();
    return n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
}

uint32_t CableConfig::rows(uint32_t strip) const
{
    const uint64_t first = uint64_t(strip) * stripRows;
    if (first >= height)
        return 0;
    return uint32_t(std::min<uint64_t>(stripRows, height - first));
}

uint64_t CableConfig::frameWireLength(uint64_t mask) const
{
    uint64_t length = CableFrameHeader::wireSize + tagBytes;
    const uint32_t n = std::min<uint32_t>(stripCount(), 64);
    for (uint32_t i = 0; i < n; ++i)
        if (mask & (uint64_t(1) << i))
            length += uint64_t(rows(i)) * bytesPerRow + tagBytes;
    return length;
}

uint64_t CableConfig::maxFrameWireLength() const
{
    return CableFrameHeader::wireSize + tagBytes
        + uint64_t(stripCount()) * (uint64_t(stripRows) * bytesPerRow + tagBytes);
}

std::array<unsigned char, CableFrameHeader::wireSize> CableFrameHeader::encode() const
{
    std::array<unsigned char, wireSize> out {};
    unsigned char* p = out.data();
    le::put64(p, frameId);
    le::put64(p + 8, baseId);
    le::put64(p + 16, mask);
    le::putF64(p + 24, captureTime);
    le::putF64(p + 32, arrivalTime);
    le::putF64(p + 40, sendTime);
    le::put64(p + 48, fullHash);
    le::put64(p + 56, flags);
    return out;
}

CableFrameHeader CableFrameHeader::decode(const unsigned char* p)
{
    CableFrameHeader h;
    h.frameId = le::get64(p);
    h.baseId = le::get64(p + 8);
    h.mask = le::get64(p + 16);
    h.captureTime = le::getF64(p + 24);
    h.arrivalTime = le::getF64(p + 32);
    h.sendTime = le::getF64(p + 40);
    h.fullHash = le::get64(p + 48);
    h.flags = le::get64(p + 56);
    return h;
}

std::array<unsigned char, CableAck::wireSize> CableAck::encode() const
{
    std::array<unsigned char, wireSize> out {};
    le::put64(out.data(), frameId);
    le::putF64(out.data() + 8, recvDone);
    le::put64(out.data() + 16, status);
    return out;
}

std::optional<CableAck> CableAck::decode(std::string_view bytes)
{
    if (bytes.size() != wireSize)
        return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    return CableAck { le::get64(p), le::getF64(p + 8), le::get64(p + 16) };
}

std::array<unsigned char, 8> messageHeader(CableMsgType type, uint32_t length)
{
    std::array<unsigned char, 8> out {};
    le::put32(out.data(), length);
    out[4] = static_cast<unsigned char>(type);
    return out;
}

uint64_t cableFrameHash(const unsigned char* base, uint32_t width, uint32_t height, uint32_t bytesPerRow)
{
    const uint32_t words = width / 2;
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (uint32_t r = 0; r < height; ++r) {
        const unsigned char* row = base + size_t(r) * bytesPerRow;
        uint64_t x = uint64_t(r) * 0xFF51AFD7ED558CCDull;
        for (uint32_t w = 0; w < words; ++w) {
            uint64_t word;
            std::memcpy(&word, row + 8 * size_t(w), 8); // the machine is little-endian (x86-64, arm64)
            x = (x ^ word) * 0x100000001B3ull;
        }
        h = (h ^ x) * 0xC4CEB9FE1A85EC53ull;
        h ^= h >> 29;
    }
    return h;
}

int stripsIn(uint64_t mask, uint32_t stripCount)
{
    if (stripCount < 64)
        mask &= (uint64_t(1) << stripCount) - 1;
    return std::popcount(mask);
}

} // namespace kovra::cable
