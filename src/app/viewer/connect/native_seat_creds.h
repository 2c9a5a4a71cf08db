// The native seat's credentials by session page URL: the ladder, the host gateway client and the
// link builder register the media server URL and room token a native seat joins with instead of
// loading the page. An entry stays until a later connect of the same page replaces it: a reopened
// page and the leg failover's hand-over read it after its first seat closed. Main thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kovra {

struct NativeSeatCreds {
    std::string ws; // the media server's WebSocket URL
    std::string token; // the room access token
    std::string leg; // "relay", "rail", "cable" or "LAN"
    bool operator==(const NativeSeatCreds&) const = default;
};

namespace NativeSeat {
/// Whether sessions are shown by the native seat: KOVRA_TARNWELL, else KOVRA_NATIVE_VIEWER, exactly
/// "1", else the setting "viewer_native_seat" (off when unset). Read each time. Off: the web seat.
bool enabled();
/// The same rule over its three sources (a variable with another value falls through).
bool enabledBy(const std::optional<std::string>& tarnwell, const std::optional<std::string>& nativeViewer,
    std::optional<bool> setting);
/// Registers (or replaces) the credentials of a page URL (its absolute string).
void registerCreds(const std::string& pageUrl, NativeSeatCreds creds);
std::optional<NativeSeatCreds> lookup(const std::string& pageUrl);
/// Forgets every entry (tests).
void clear();
} // namespace NativeSeat

} // namespace kovra
