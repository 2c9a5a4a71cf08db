// Small values the native session and its views share: what an input view drives, the host's
// home-LAN endpoint read from a leg URL, the shape of a failed join, and the host's pointer caps.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace kovra {

/// What an input view drives: one remote window or the whole desktop.
struct TarnwellSeat {
    std::optional<std::uint32_t> windowId; ///< none: the desk
    static TarnwellSeat window(std::uint32_t id) { return { id }; }
    static TarnwellSeat desk() { return {}; }
    bool isDesk() const { return !windowId; }
    bool operator==(const TarnwellSeat&) const = default;
};

/// Where an input packet goes.
struct TarnwellInputDestination {
    std::optional<std::uint32_t> windowId; ///< none: the whole desk
    bool isWholeDesk() const { return !windowId; }
    bool operator==(const TarnwellInputDestination&) const = default;
    static TarnwellInputDestination resolve(const TarnwellSeat& seat) { return { seat.windowId }; }
};

namespace TarnwellReresolve {

enum class FailureShape { network, credential, other };

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

/// Whether `host` is an IPv4 literal of a home LAN: private, and not the tunnel's 10.77.0.0/24.
bool homeLANAddress(const std::string& host);
/// The host's own media server on a private address, read from a plain "ws" URL; none otherwise
/// (encrypted, host names, the tunnel's 10.77.0.0/24, public addresses, ports above 65535).
std::optional<Endpoint> homeLANEndpoint(const std::string& ws);
/// Credential-shaped errors re-mint, network-shaped ones look for another path.
FailureShape classify(const std::string& errorText);

} // namespace TarnwellReresolve

namespace TarnwellPointerWire {
/// The string members of the "caps" list of the host's "displays" message.
std::set<std::string> caps(const nlohmann::json& displaysMessage);
} // namespace TarnwellPointerWire

} // namespace kovra
