// The cable link's wire: message types, the picture configuration, the frame header, the
// acknowledgment, the strip layout of a frame and the whole-frame hash. Little-endian throughout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::cable {

inline constexpr uint32_t cableProtocolVersion = 1;
inline constexpr size_t tagBytes = 16;
/// The largest picture a viewer accepts (larger configurations are refused as invalid).
inline constexpr uint32_t viewerMaxWidth = 7680;
inline constexpr uint32_t viewerMaxHeight = 4320;

enum class CableMsgType : uint8_t { config = 1, frame, ack, resync, ping, pong, bye, hello };
/// The type of a wire byte: none outside 1 to 8.
std::optional<CableMsgType> msgTypeFrom(uint8_t wire);

/// Little-endian reads and writes of fixed-width fields.
namespace le {
void put32(unsigned char* p, uint32_t v);
void put64(unsigned char* p, uint64_t v);
void putF64(unsigned char* p, double v);
uint32_t get32(const unsigned char* p);
uint64_t get64(const unsigned char* p);
double getF64(const unsigned char* p);
} // namespace le

/// The picture configuration the host sends after the handshake (28 bytes on the wire).
struct CableConfig {
    static constexpr size_t wireSize = 28;
    uint32_t version = cableProtocolVersion;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytesPerRow = 0;
    uint32_t stripRows = 64;
    uint32_t refreshHz = 120;
    uint32_t pixelFormat = 0x42475241; // 'BGRA'

    std::array<unsigned char, wireSize> encode() const;
    /// Exactly 28 bytes, else none.
    static std::optional<CableConfig> decode(std::string_view bytes);
    /// Version 1, 16..16384 on each side, 4w ≤ stride ≤ 4w + 4096, strips of ≥ 8 rows, ≤ 64 strips.
    bool isSane() const;
    uint32_t stripCount() const;
    uint64_t allStripsMask() const;
    uint32_t rows(uint32_t strip) const;
    /// Body length of a frame carrying the strips of `mask` (header box and tags included).
    uint64_t frameWireLength(uint64_t mask) const;
    /// The longest frame body this configuration allows.
    uint64_t maxFrameWireLength() const;
    bool operator==(const CableConfig&) const = default;
};

/// The frame header, sealed as its own 64-byte box.
struct CableFrameHeader {
    static constexpr size_t wireSize = 64;
    uint64_t frameId = 0;
    uint64_t baseId = 0;
    uint64_t mask = 0;
    double captureTime = 0;
    double arrivalTime = 0;
    double sendTime = 0;
    uint64_t fullHash = 0;
    uint64_t flags = 0;
    std::array<unsigned char, wireSize> encode() const;
    static CableFrameHeader decode(const unsigned char* bytes);
    bool operator==(const CableFrameHeader&) const = default;
};

struct CableAck {
    static constexpr size_t wireSize = 24;
    uint64_t frameId = 0;
    double recvDone = 0;
    uint64_t status = 0; // 0 applied; 1 applied but the hash did not match
    std::array<unsigned char, wireSize> encode() const;
    static std::optional<CableAck> decode(std::string_view bytes);
};

/// The 8-byte message header: u32 body length, u8 type, three reserved bytes.
std::array<unsigned char, 8> messageHeader(CableMsgType type, uint32_t length);

/// Checksum of a frame: floor(width / 2) little-endian words per row, row padding never hashed.
uint64_t cableFrameHash(const unsigned char* base, uint32_t width, uint32_t height, uint32_t bytesPerRow);

/// Number of strips in `mask` below the strip count (and below 64).
int stripsIn(uint64_t mask, uint32_t stripCount);

} // namespace kovra::cable
