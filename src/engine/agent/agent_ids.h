// Hexadecimal forms of the agent interface's random ids and digests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra::AgentIds {

/// Two lowercase hexadecimal digits per byte.
std::string hex(std::string_view bytes);
/// `bytes` bytes from the system's secure generator, in hex; throws when it cannot deliver.
std::string randomHex(std::size_t bytes);

} // namespace kovra::AgentIds
