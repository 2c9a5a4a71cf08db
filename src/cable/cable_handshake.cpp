#include "cable/cable_handshake.h"

#include "cable/cable_socket.h"
#include "platform/crypto.h"

#include <algorithm>

namespace kovra::cable {

bool sendHello(int fd, std::string_view secret, std::string_view viewerNonce)
{
    const auto key = CableKeys::helloKey(secret, viewerNonce);
    if (!key)
        return false;
    std::string plain(4, '\0');
    le::put32(reinterpret_cast<unsigned char*>(plain.data()), cableProtocolVersion);
    plain += viewerNonce;
    CableChannel hello(*key);
    return hello.send(fd, CableMsgType::hello, plain, viewerNonce);
}

std::optional<size_t> helloLength(std::string_view header)
{
    if (header.size() != 8 || msgTypeFrom(uint8_t(header[4])) != CableMsgType::hello)
        return std::nullopt;
    const uint32_t length = le::get32(reinterpret_cast<const unsigned char*>(header.data()));
    if (length < connectionNonceBytes + tagBytes
        || length > connectionNonceBytes + maxControlPlain + tagBytes)
        return std::nullopt;
    return 8 + size_t(length);
}

std::optional<std::string> openHello(std::string_view message, std::string_view secret)
{
    const auto length = helloLength(message.substr(0, std::min<size_t>(message.size(), 8)));
    if (!length || message.size() != *length)
        return std::nullopt;
    const std::string nonce(message.substr(8, connectionNonceBytes));
    const auto key = CableKeys::helloKey(secret, nonce);
    if (!key)
        return std::nullopt;
    CableChannel hello(*key);
    const std::string_view sealed = message.substr(8 + connectionNonceBytes);
    const size_t plainSize = sealed.size() - tagBytes;
    std::string plain(plainSize, '\0');
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    if (!hello.open(bytes, plainSize, bytes + plainSize, hello.nextSeq(), wholeMessagePart,
            CableChannel::aad(CableMsgType::hello, uint32_t(*length - 8)),
            reinterpret_cast<unsigned char*>(plain.data()))
        || plain.size() != helloPlainBytes
        || le::get32(reinterpret_cast<const unsigned char*>(plain.data())) != cableProtocolVersion
        || !platform::crypto::equalInConstantTime(std::string_view(plain).substr(4), nonce))
        return std::nullopt;
    return nonce;
}

std::optional<std::string> readHello(int fd, std::string_view secret)
{
    std::string message(8, '\0');
    if (!CableSocket::readAll(fd, message.data(), message.size()))
        return std::nullopt;
    const auto length = helloLength(message);
    if (!length)
        return std::nullopt;
    message.resize(*length);
    if (!CableSocket::readAll(fd, message.data() + 8, *length - 8))
        return std::nullopt;
    return openHello(message, secret);
}

bool sendConfig(int fd, CableChannel& out, const CableConfig& config, std::string_view viewerNonce,
    std::string_view hostNonce)
{
    const auto encoded = config.encode();
    std::string plain(reinterpret_cast<const char*>(encoded.data()), encoded.size());
    plain += viewerNonce;
    return out.send(fd, CableMsgType::config, plain, hostNonce);
}

std::optional<ViewerOpening> readConfig(int fd, std::string_view secret, std::string_view viewerNonce)
{
    const auto header = CableSocket::readHeader(fd);
    if (!header || header->type != CableMsgType::config || header->length < connectionNonceBytes + tagBytes
        || header->length > connectionNonceBytes + maxControlPlain + tagBytes)
        return std::nullopt;
    std::string hostNonce(connectionNonceBytes, '\0');
    if (!CableSocket::readAll(fd, hostNonce.data(), hostNonce.size()))
        return std::nullopt;
    auto keys = CableKeys::forConnection(secret, viewerNonce, hostNonce);
    if (!keys)
        return std::nullopt;
    ViewerOpening opening { {}, CableChannel(keys->viewerToHost), CableChannel(keys->hostToViewer) };
    const auto plain = opening.in.receiveBody(
        fd, CableMsgType::config, header->length, maxControlPlain, connectionNonceBytes);
    if (!plain || plain->size() != configPlainBytes
        || !platform::crypto::equalInConstantTime(
            std::string_view(*plain).substr(CableConfig::wireSize), viewerNonce))
        return std::nullopt;
    const auto config = CableConfig::decode(std::string_view(*plain).substr(0, CableConfig::wireSize));
    if (!config || !config->isSane())
        return std::nullopt;
    opening.config = *config;
    return opening;
}

} // namespace kovra::cable
