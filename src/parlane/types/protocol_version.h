#pragma once

// The signalling protocol version and client protocol level the client announces when it joins.

#include <optional>
#include <string>

namespace parlane {

enum class ProtocolVersion : int {
    v8 = 8,
    v9 = 9,
    v10 = 10,
    v11 = 11,
    v12 = 12,
    v13 = 13,
    v14 = 14,
    v15 = 15,
    v16 = 16,
};

enum class ClientProtocol : int {
    v0 = 0,
    v1 = 1,
};

// The case for 8...16, nothing otherwise.
std::optional<ProtocolVersion> protocolVersionFromRaw(int rawValue);
// The raw value in decimal ("16").
std::string description(ProtocolVersion version);

std::optional<ClientProtocol> clientProtocolFromRaw(int rawValue);
// "v0" or "v1".
std::string description(ClientProtocol protocol);
// A remote participant's level from the server's client-protocol number: v1 exactly for 1, v0 otherwise.
ClientProtocol clientProtocolFromServer(int serverValue);

constexpr int rawValue(ProtocolVersion v)
{
    return static_cast<int>(v);
}
constexpr int rawValue(ClientProtocol v)
{
    return static_cast<int>(v);
}

} // namespace parlane
