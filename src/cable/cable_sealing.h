// Sealing of the cable link: AES-256-GCM per direction per connection, with keys derived by
// HKDF-SHA256 from the offered session secret and both sides' connection nonces; the nonce of a
// box is the direction's message counter and a part index.
#pragma once

#include "cable/cable_wire.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::cable {

inline constexpr size_t secretBytes = 32;
inline constexpr size_t connectionNonceBytes = 16;
inline constexpr uint32_t wholeMessagePart = 0xFFFFFFFF;

/// The two directional keys of one connection.
struct CableKeys {
    std::string hostToViewer; // 32 bytes
    std::string viewerToHost;

    /// Keys of one connection: HKDF over the secret with a fixed salt, and per direction an info
    /// of its label followed by the viewer's and the host's nonces. None for a secret other than
    /// 32 bytes or nonces other than 16.
    static std::optional<CableKeys> forConnection(
        std::string_view secret, std::string_view viewerNonce, std::string_view hostNonce);
    /// The key that seals the viewer's hello alone (HKDF over the secret and the viewer's nonce).
    static std::optional<std::string> helloKey(std::string_view secret, std::string_view viewerNonce);
    /// 32 bytes from the system's secure random source.
    static std::string freshSecret();
    /// 64 hexadecimal digits (either case, surrounding white space ignored) → 32 bytes; else none.
    static std::optional<std::string> secretFromHex(std::string_view text);
    /// Lowercase hexadecimal, two digits per byte.
    static std::string hex(std::string_view bytes);
};

/// One direction of one connection. Not safe for concurrent use (seal/open are).
class CableChannel {
public:
    explicit CableChannel(std::string key)
        : key_(std::move(key))
    {
    }
    uint64_t seq() const { return seq_; }
    uint64_t nextSeq() { return ++seq_; }

    static std::array<unsigned char, 12> nonce(uint64_t seq, uint32_t part);
    /// Type byte, then the wire length as u32 little-endian.
    static std::array<unsigned char, 5> aad(CableMsgType type, uint32_t wireLength);

    bool seal(const unsigned char* plain, size_t size, uint64_t seq, uint32_t part,
        const std::array<unsigned char, 5>& aad, unsigned char* out, unsigned char tag[16]) const;
    bool open(const unsigned char* cipher, size_t size, const unsigned char tag[16], uint64_t seq,
        uint32_t part, const std::array<unsigned char, 5>& aad, unsigned char* out) const;

    /// One whole message: header, then `clearPrefix` (handshake nonces only), then the sealed
    /// payload and its tag, written in one piece. The counter moves first.
    bool send(int fd, CableMsgType type, std::string_view payload, std::string_view clearPrefix = {});
    /// The bytes send() would write (the counter moves); none when sealing fails.
    std::optional<std::vector<unsigned char>> pack(
        CableMsgType type, std::string_view payload, std::string_view clearPrefix = {});
    /// The sealed part of a body whose first `alreadyRead` bytes the caller has read: refused
    /// unread when shorter than a tag or longer than `maxPlain`; the counter moves once the bytes
    /// are in, whether or not they open.
    std::optional<std::string> receiveBody(
        int fd, CableMsgType type, uint32_t wireLength, size_t maxPlain, size_t alreadyRead = 0);

private:
    std::string key_;
    uint64_t seq_ = 0;
};

} // namespace kovra::cable
