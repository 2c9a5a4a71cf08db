#include "app/account/device_codes.h"

#include <cstdio>

namespace kovra::account::DeviceIdentity {

std::uint64_t fnv1a(std::string_view text)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const unsigned char byte : text) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string humanAddress(std::string_view id)
{
    char digits[16];
    std::snprintf(
        digits, sizeof digits, "%09llu", static_cast<unsigned long long>(fnv1a(id) % 1000000000ULL));
    const std::string text(digits);
    return text.substr(0, 3) + " " + text.substr(3, 3) + " " + text.substr(6, 3);
}

std::string pairingCode(std::string_view id)
{
    static constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::uint64_t h = fnv1a(std::string(id) + "kovra-" + std::string(id));
    std::string code;
    for (int i = 0; i < 6; ++i) {
        code += alphabet[h & 31];
        h >>= 5;
    }
    return code.substr(0, 3) + "-" + code.substr(3, 3);
}

} // namespace kovra::account::DeviceIdentity
