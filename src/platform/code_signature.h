// Build signatures: an Ed25519 signature by the maker's key over a file's SHA-256, kept beside the
// file as "<file>.sig" (64 raw bytes).
#pragma once

#include <filesystem>
#include <string_view>

namespace kovra::platform::CodeSignature {

/// Whether "<file>.sig" holds a valid signature of `file` by `publicKey` (32 raw bytes).
bool fileSigned(const std::filesystem::path& file, std::string_view publicKey);
/// Whether `signatureFile` holds a valid signature, by `publicKey`, of the content read through
/// the open descriptor `fd` (from its start): checks exactly the file that was opened.
bool descriptorSigned(int fd, const std::filesystem::path& signatureFile, std::string_view publicKey);
/// The build's key as 32 raw bytes (empty for a build without one); `hex` given: that key instead.
std::string buildKey(std::string_view hex = {});
/// Whether the running executable is signed by the build's key (the build setting
/// KOVRA_BUILD_SIGNING_KEY, 64 hex digits). False for a build without a key: development and CI.
bool runningBuildSigned();

} // namespace kovra::platform::CodeSignature
