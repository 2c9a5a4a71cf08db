// The per-install LAN secret that signs every local access token, its pairing-file mirror and
// the key inputs of the local media servers.
#pragma once

#include "app/account/server_key_file.h"
#include "platform/defaults.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace kovra {

class LanAuth {
public:
    static constexpr const char* kSecretKey = "lan_secret_v1";
    static constexpr const char* kApiKey = "kovrakey";

    /// The stored secret, or 32 fresh random bytes as base64url without padding (stored at once);
    /// mirrored to the pairing file either way. Never fails; the secret is never logged.
    static std::string secret();
    /// The same over the given settings and pairing file.
    static std::string secret(const platform::Defaults& defaults, const std::filesystem::path& mirrorFile,
        const ServerKeyFile::LogLine& log);

    /// Replaces the secret with 32 fresh random bytes (base64url, no padding), stores and mirrors
    /// it; every token signed with the old one stops being accepted once the servers restart.
    static std::string rotate(const platform::Defaults& defaults, const std::filesystem::path& mirrorFile,
        const ServerKeyFile::LogLine& log);

    /// Paths::lanPairingFile(): lan.json in $XDG_CONFIG_HOME/kovramymac.
    static std::filesystem::path mirrorFile();
    /// Writes {"key": "kovrakey", "secret": secret} (pretty, sorted keys) owner-only, but only when
    /// the file's content or mode differs. Failures are logged, never thrown.
    static void mirror(
        const std::string& secret, const std::filesystem::path& file, const ServerKeyFile::LogLine& log);
};

} // namespace kovra
