// The opening of a cable connection, the one place that knows its layout (docs/CABLE_WIRE.md):
// the viewer's hello carries its connection nonce in clear and is sealed under a key of that
// nonce alone; the host's config carries the host's nonce in clear and is sealed under the
// connection's host-to-viewer key, which (with its twin) depends on both nonces.
#pragma once

#include "cable/cable_sealing.h"
#include "cable/cable_wire.h"

#include <optional>
#include <string>

namespace kovra::cable {

/// Plain sizes: hello = version + the viewer's nonce; config = CableConfig + the echoed nonce.
inline constexpr size_t helloPlainBytes = 4 + connectionNonceBytes;
inline constexpr size_t configPlainBytes = CableConfig::wireSize + connectionNonceBytes;
/// The largest plain body either end accepts in a handshake or control message.
inline constexpr size_t maxControlPlain = 64;

/// Viewer: sends the hello for `viewerNonce` (16 random bytes).
bool sendHello(int fd, std::string_view secret, std::string_view viewerNonce);
/// Host: reads and checks a hello (type, size, authentication, version 1); the viewer's nonce.
std::optional<std::string> readHello(int fd, std::string_view secret);
/// Host: the whole length (header included) of the hello whose 8-byte header this is; none when
/// it is not a hello's header or announces a body no hello has.
std::optional<size_t> helloLength(std::string_view header);
/// Host: checks a whole hello as read (header, nonce, sealed body); the viewer's nonce.
std::optional<std::string> openHello(std::string_view message, std::string_view secret);

/// Host: the config under the connection's outgoing channel, the host's nonce in clear.
bool sendConfig(int fd, CableChannel& out, const CableConfig& config, std::string_view viewerNonce,
    std::string_view hostNonce);

/// Viewer: what a valid config gives: the picture configuration and both channels, the
/// incoming one past the config.
struct ViewerOpening {
    CableConfig config;
    CableChannel out;
    CableChannel in;
};
/// Reads the host's answer: type config, the nonce, a body that opens, is 44 bytes, echoes
/// `viewerNonce` and holds a sane configuration. None otherwise.
std::optional<ViewerOpening> readConfig(int fd, std::string_view secret, std::string_view viewerNonce);

} // namespace kovra::cable
