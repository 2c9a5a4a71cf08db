// The short human forms of a device id: the pairing code a person types and the nine-digit
// address. Pure functions of the id, shared with the cloud stand-in, which finds a device by its code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovra::account::DeviceIdentity {

/// The id as nine digits in three groups ("578 930 001").
std::string humanAddress(std::string_view id);
/// The id as six letters and digits in two groups ("KVE-6MS").
std::string pairingCode(std::string_view id);
/// 64-bit FNV-1a over the UTF-8 bytes.
std::uint64_t fnv1a(std::string_view text);

} // namespace kovra::account::DeviceIdentity
