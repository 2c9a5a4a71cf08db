// Build signatures: an Ed25519 signature by the maker's key over a file's SHA-256, kept beside the
// file as "<file>.sig" (64 raw bytes).
#pragma once

#include <filesystem>
#include <string_view>

namespace kovra::platform::CodeSignature {

/// Whether "<file>.sig" holds a valid signature of `file` by `publicKey` (32 raw bytes).
bool fileSigned(const std::filesystem::path& file, std::string_view publicKey);
/// Whether the running executable is signed by the build's key (the build setting
/// KOVRA_BUILD_SIGNING_KEY, 64 hex digits). False for a build without a key: development and CI.
bool runningBuildSigned();

} // namespace kovra::platform::CodeSignature
