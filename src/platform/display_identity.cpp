#include "platform/display_identity.h"

#include "platform/crypto.h"

#include <cstdio>

namespace kovra::platform {

std::optional<DisplayIdentity> parseEdid(const std::vector<std::uint8_t>& edid)
{
    static const std::uint8_t header[8] = { 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00 };
    if (edid.size() < 128)
        return std::nullopt;
    for (size_t i = 0; i < 8; ++i) {
        if (edid[i] != header[i])
            return std::nullopt;
    }
    std::uint8_t sum = 0;
    for (size_t i = 0; i < 128; ++i)
        sum = std::uint8_t(sum + edid[i]);
    if (sum != 0)
        return std::nullopt;
    DisplayIdentity id;
    id.vendor = (std::uint32_t(edid[8]) << 8) | edid[9];
    id.model = std::uint32_t(edid[10]) | (std::uint32_t(edid[11]) << 8);
    id.serial = std::uint32_t(edid[12]) | (std::uint32_t(edid[13]) << 8) | (std::uint32_t(edid[14]) << 16)
        | (std::uint32_t(edid[15]) << 24);
    return id;
}

std::string displayUuidText(const DisplayIdentity& identity, const std::string& connector)
{
    char seed[64];
    std::snprintf(seed, sizeof seed, "%08X:%08X:%08X:", identity.vendor, identity.model, identity.serial);
    const std::string digest = crypto::sha256(std::string(seed) + connector);
    std::string text;
    static const char* hex = "0123456789ABCDEF";
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        const auto byte = static_cast<unsigned char>(digest[i]);
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

bool isVirtualDisplay(const DisplayIdentity& identity)
{
    return (identity.vendor == 0x756E6B6E && identity.model == 0x76697274)
        || (identity.vendor == 0xEEEE && (identity.model == 0x1234 || identity.model == 0x1235));
}

} // namespace kovra::platform
