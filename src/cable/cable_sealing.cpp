#include "cable/cable_sealing.h"

#include "cable/cable_socket.h"
#include "platform/crypto.h"

#include <cctype>

namespace kovra::cable {

namespace {

// Fixed labels, the same on both ends: a 19-byte salt and 17-byte infos per use.
constexpr std::string_view kSalt = "kovra-cable-salt-v1";
constexpr std::string_view kHostToViewer = "kovra-cable-h2v-1";
constexpr std::string_view kViewerToHost = "kovra-cable-v2h-1";
constexpr std::string_view kHello = "kovra-cable-hel-1";
static_assert(
    kSalt.size() == 19 && kHostToViewer.size() == 17 && kViewerToHost.size() == 17 && kHello.size() == 17);

std::string_view asView(const unsigned char* p, size_t n)
{
    return { reinterpret_cast<const char*>(p), n };
}

} // namespace

std::optional<CableKeys> CableKeys::forConnection(
    std::string_view secret, std::string_view viewerNonce, std::string_view hostNonce)
{
    if (secret.size() != secretBytes || viewerNonce.size() != connectionNonceBytes
        || hostNonce.size() != connectionNonceBytes)
        return std::nullopt;
    const std::string nonces = std::string(viewerNonce) + std::string(hostNonce);
    namespace c = platform::crypto;
    return CableKeys { c::hkdfSha256(secret, kSalt, std::string(kHostToViewer) + nonces, 32),
        c::hkdfSha256(secret, kSalt, std::string(kViewerToHost) + nonces, 32) };
}

std::optional<std::string> CableKeys::helloKey(std::string_view secret, std::string_view viewerNonce)
{
    if (secret.size() != secretBytes || viewerNonce.size() != connectionNonceBytes)
        return std::nullopt;
    return platform::crypto::hkdfSha256(secret, kSalt, std::string(kHello) + std::string(viewerNonce), 32);
}

std::string CableKeys::freshSecret()
{
    return platform::crypto::randomBytes(secretBytes);
}

std::optional<std::string> CableKeys::secretFromHex(std::string_view text)
{
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    if (text.size() != 2 * secretBytes)
        return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(secretBytes);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]);
        const int lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

std::string CableKeys::hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::array<unsigned char, 12> CableChannel::nonce(uint64_t seq, uint32_t part)
{
    std::array<unsigned char, 12> n {};
    le::put64(n.data(), seq);
    le::put32(n.data() + 8, part);
    return n;
}

std::array<unsigned char, 5> CableChannel::aad(CableMsgType type, uint32_t wireLength)
{
    std::array<unsigned char, 5> a {};
    a[0] = static_cast<unsigned char>(type);
    le::put32(a.data() + 1, wireLength);
    return a;
}

bool CableChannel::seal(const unsigned char* plain, size_t size, uint64_t seq, uint32_t part,
    const std::array<unsigned char, 5>& aad, unsigned char* out, unsigned char tag[16]) const
{
    const auto n = nonce(seq, part);
    return platform::crypto::aes256GcmSeal(
        key_, asView(n.data(), n.size()), asView(aad.data(), aad.size()), plain, size, out, tag);
}

bool CableChannel::open(const unsigned char* cipher, size_t size, const unsigned char tag[16], uint64_t seq,
    uint32_t part, const std::array<unsigned char, 5>& aad, unsigned char* out) const
{
    const auto n = nonce(seq, part);
    return platform::crypto::aes256GcmOpen(
        key_, asView(n.data(), n.size()), asView(aad.data(), aad.size()), cipher, size, tag, out);
}

std::optional<std::vector<unsigned char>> CableChannel::pack(
    CableMsgType type, std::string_view payload, std::string_view clearPrefix)
{
    const uint64_t s = nextSeq();
    const size_t wireLength = clearPrefix.size() + payload.size() + tagBytes;
    std::vector<unsigned char> buffer(8 + wireLength);
    const auto header = messageHeader(type, uint32_t(wireLength));
    std::copy(header.begin(), header.end(), buffer.begin());
    std::copy(clearPrefix.begin(), clearPrefix.end(), buffer.begin() + 8);
    unsigned char* sealed = buffer.data() + 8 + clearPrefix.size();
    if (!seal(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), s, wholeMessagePart,
            aad(type, uint32_t(wireLength)), sealed, sealed + payload.size()))
        return std::nullopt;
    return buffer;
}

bool CableChannel::send(int fd, CableMsgType type, std::string_view payload, std::string_view clearPrefix)
{
    const auto bytes = pack(type, payload, clearPrefix);
    return bytes && CableSocket::writeAll(fd, bytes->data(), bytes->size());
}

std::optional<std::string> CableChannel::receiveBody(
    int fd, CableMsgType type, uint32_t wireLength, size_t maxPlain, size_t alreadyRead)
{
    if (wireLength < alreadyRead + tagBytes || wireLength - alreadyRead - tagBytes > maxPlain)
        return std::nullopt;
    const size_t sealedSize = wireLength - alreadyRead;
    std::vector<unsigned char> body(sealedSize);
    if (!CableSocket::readAll(fd, body.data(), body.size()))
        return std::nullopt;
    const uint64_t s = nextSeq();
    const size_t plainSize = sealedSize - tagBytes;
    std::string plain(plainSize, '\0');
    if (!open(body.data(), plainSize, body.data() + plainSize, s, wholeMessagePart, aad(type, wireLength),
            reinterpret_cast<unsigned char*>(plain.data())))
        return std::nullopt;
    return plain;
}

} // namespace kovra::cable
