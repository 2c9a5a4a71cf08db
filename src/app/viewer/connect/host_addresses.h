// Every address the viewer knows for a host besides its Bonjour advert: the LAN addresses the host
// published to the pairing service (its LAN hint, carried by the listing rows) and the addresses
// an --open of that host reached it at (remembered per device). The LAN leg probes them in order.
#pragma once

#include "app/viewer/connect/viewer_device.h"

#include <optional>
#include <string>
#include <vector>

namespace kovra::HostAddresses {

/// At most this many addresses are kept from a hint or remembered for one device.
inline constexpr std::size_t kMaxPerSource = 16;

/// Whether `text` is an IP address literal (dotted IPv4 or IPv6), the only form probed.
bool isAddressLiteral(const std::string& text);

/// The addresses to probe, in order: the published ones in their order, then the remembered ones;
/// white space trimmed, anything but an address literal dropped, each address once (first wins).
std::vector<std::string> ordered(
    const std::optional<std::vector<std::string>>& published, const std::vector<std::string>& remembered);

/// A listing row's "lanIps": the address literals of an array of strings, at most kMaxPerSource;
/// none when the value is not an array or holds no address.
std::optional<std::vector<std::string>> fromHint(const nlohmann::json& value);

/// The addresses an --open of `deviceId` reached the host at, most recent first (settings key
/// "viewer.openedAddresses.v1"; empty when none or unreadable).
std::vector<std::string> remembered(const std::string& deviceId);
/// Remembers `addresses` for `deviceId` ahead of what was remembered before (kMaxPerSource kept).
void remember(const std::string& deviceId, const std::vector<std::string>& addresses);

/// ordered() for a device: its published addresses, then the ones remembered for its id.
std::vector<std::string> of(const ViewerDevice& device);

} // namespace kovra::HostAddresses
