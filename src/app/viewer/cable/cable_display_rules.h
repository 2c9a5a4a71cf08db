// The viewer's cable picture decisions, free of sockets and timers: which offers are usable, how
// long to hold after each ending, the first-frame watch, the local link to the host, and the
// switches read from the settings.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {
class Defaults;
}

namespace kovra::viewer::cablerules {

/// An offer the session can use: the port, the key text and its secret.
struct Offer {
    uint16_t port = 0;
    std::string keyText;
    std::string secret;
    /// "<port>:<key text>": the same offer arriving again is recognised by it.
    std::string identity() const { return std::to_string(port) + ":" + keyText; }
};
/// The offer in `message` ("on" true) when the session asked, runs over the cable and every field
/// is good; none otherwise.
std::optional<Offer> usableOffer(const nlohmann::json& message, bool hostAddressKnown, bool asked);

/// What a refusal or end does: give up for the session, or hold new asks this long.
struct Refusal {
    std::string reason, message;
    bool giveUp = false;
    double hold = 0;
    bool tearDown = false;
};
Refusal refusal(const nlohmann::json& message);

/// The hold after a stream ended, by the count of short streams in a row (already counted).
double holdAfterStreamEnd(int shortLived);
/// The hold after no frame arrived in time, by the same count (already counted).
double holdAfterNoFrame(int shortLived);
inline constexpr double kFirstFrameSeconds = 5;
inline constexpr double kLongEnoughLiveSeconds = 10;
inline constexpr double kAskSpacingSeconds = 2;
inline constexpr double kNoLinkHold = 30;
inline constexpr double kConnectFailHold = 3;

enum class FirstFrame { wait, live, timedOut };
FirstFrame firstFrameStep(uint64_t frames, double sinceStart);

/// One IPv4 address of a local interface (host byte order).
struct NetAddress {
    std::string name;
    uint32_t address = 0, netmask = 0;
    bool up = false;
};
/// This computer's interface addresses in the system's order.
std::vector<NetAddress> systemAddresses();
struct LocalLink {
    std::string address, interface;
};
/// The local address sharing a subnet with `host` (a dotted IPv4 address): a cable interface's
/// first, else the first of any name; none for a name or when no subnet holds it. Our own address
/// counts only for a loopback host (one on this machine).
std::optional<LocalLink> localLink(const std::string& host, const std::vector<NetAddress>& addresses);

/// The switches, read each time they are needed.
struct Switches {
    bool enabled = false, immediate = false, link = false, trace = false, traceSweep = false;
    int drawables = 2;
    double linkLatency = 0;
    static Switches read(const platform::Defaults& settings);
};
inline constexpr const char* kEnabledKey = "cable_display_enabled";
inline constexpr const char* kTraceKey = "cable_display_trace";

} // namespace kovra::viewer::cablerules
