#include "cable/cable_handshake.h"

#include "cable/cable_socket.h"
#include "platform/crypto.h"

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

std::optional<std::string> readHello(int fd, std::string_view secret)
{
    const auto header = CableSocket::readHeader(fd);
    if (!header || header->type != CableMsgType::hello || header->length < connectionNonceBytes + tagBytes
        || header->length > connectionNonceBytes + maxControlPlain + tagBytes)
        return std::nullopt;
    std::string nonce(connectionNonceBytes, '\0');
    if (!CableSocket::readAll(fd, nonce.data(), nonce.size()))
        return std::nullopt;
    const auto key = CableKeys::helloKey(secret, nonce);
    if (!key)
        return std::nullopt;
    CableChannel hello(*key);
    const auto plain
        = hello.receiveBody(fd, CableMsgType::hello, header->length, maxControlPlain, connectionNonceBytes);
    if (!plain || plain->size() != helloPlainBytes
        || le::get32(reinterpret_cast<const unsigned char*>(plain->data())) != cableProtocolVersion
        || !platform::crypto::equalInConstantTime(std::string_view(*plain).substr(4), nonce))
        return std::nullopt;
    return nonce;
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
