// A display's stable identity across launches, from its EDID (the monitor's own description read
// through RandR): the manufacturer, product and serial numbers, and a UUID-shaped text made from
// them and the connector, so two identical monitors on two connectors stay apart.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

struct DisplayIdentity {
    std::uint32_t vendor = 0; // EDID manufacturer id (bytes 8-9, big-endian)
    std::uint32_t model = 0; // product code (bytes 10-11, little-endian)
    std::uint32_t serial = 0; // serial number (bytes 12-15, little-endian)
    bool operator==(const DisplayIdentity&) const = default;
};

/// The identity in an EDID base block; nullopt unless it has the fixed header, 128 bytes or more
/// and a block checksum of zero.
std::optional<DisplayIdentity> parseEdid(const std::vector<std::uint8_t>& edid);

/// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (upper-case hex) from a digest of the identity and the
/// connector name; the same inputs always give the same text.
std::string displayUuidText(const DisplayIdentity& identity, const std::string& connector);

/// Virtual displays: vendor "unkn" with model "virt", or vendor 0xEEEE with model 0x1234 or 0x1235
/// (the numbers this system's own virtual displays carry).
bool isVirtualDisplay(const DisplayIdentity& identity);

/// X11: the identities of the connected RandR outputs that carry an EDID, by output name (the
/// name Qt gives the screen). Empty when the display does not open or has no EDIDs (Xvfb).
std::map<std::string, DisplayIdentity> readOutputIdentities(const std::string& displayName = {});

} // namespace kovra::platform
