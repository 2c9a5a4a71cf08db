// Build signatures: an Ed25519 signature by the maker's key over a file's SHA-256, kept beside the
// file as "<file>.sig" (64 raw bytes); a bundle (a folder) is signed through a manifest file that
// lists every file of it, signed that way.
#pragma once

#include <filesystem>
#include <string>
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

/// How a bundle's manifest lists its entries. Without modes each line is "<sha256>  <path>" and
/// only plain files may exist; with modes each is "<sha256>  <mode>  <path>" (mode: four octal
/// digits, or "link" for a symbolic link, whose digest is that of its target text). Either form
/// may start with one line "key-id <id>" naming the signer. Paths are relative, sorted, unique.
struct ManifestRules {
    bool modes = false;
};

/// What a bundle check found: `holds` only when the manifest's signature is valid and the bundle
/// holds exactly the listed entries, each with its digest (and mode), no link leaving the bundle,
/// no setuid or setgid bit and nothing but folders, files (and listed links).
struct BundleCheck {
    bool holds = false;
    std::string keyId; ///< the manifest's "key-id" line (empty when none)
    std::string problem; ///< why it does not hold, for the log
};

/// Checks `bundle` against its manifest at `bundle / manifest` (with "<manifest>.sig"; both are
/// left out of the listing). Reads by path and never follows a link.
BundleCheck checkBundle(const std::filesystem::path& bundle, const std::filesystem::path& manifest,
    std::string_view publicKey, ManifestRules rules = {});

} // namespace kovra::platform::CodeSignature
