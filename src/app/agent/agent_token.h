// The launch's agent token: 24 random bytes in hex, made once, kept in memory, and written for
// the person's agents to "agent-verbs.token" in the product's shared folder (owner-only folder,
// file created exclusively owner-only without following links, synced, renamed into place).
#pragma once

#include <filesystem>
#include <string>

namespace kovra::AgentToken {

std::filesystem::path path();
/// The token (made and written at the first call); empty when the generator failed, which
/// admits nobody.
std::string current();
/// Writes `token` to `file` as said above; false on failure (the token still serves in memory).
bool write(const std::string& token, const std::filesystem::path& file);

} // namespace kovra::AgentToken
