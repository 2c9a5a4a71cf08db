#include "parlane/types/protocol_version.h"

namespace parlane {

std::optional<ProtocolVersion> protocolVersionFromRaw(int rawValue)
{
    if (rawValue < 8 || rawValue > 16) {
        return std::nullopt;
    }
    return static_cast<ProtocolVersion>(rawValue);
}

std::string description(ProtocolVersion version)
{
    return std::to_string(rawValue(version));
}

std::optional<ClientProtocol> clientProtocolFromRaw(int rawValue)
{
    switch (rawValue) {
    case 0:
        return ClientProtocol::v0;
    case 1:
        return ClientProtocol::v1;
    default:
        return std::nullopt;
    }
}

std::string description(ClientProtocol protocol)
{
    return protocol == ClientProtocol::v1 ? "v1" : "v0";
}

ClientProtocol clientProtocolFromServer(int serverValue)
{
    return serverValue == 1 ? ClientProtocol::v1 : ClientProtocol::v0;
}

} // namespace parlane
