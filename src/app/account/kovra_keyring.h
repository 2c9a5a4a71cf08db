// The maker-wide keyring: one secret item ("app.ostrel.keyring", "keyring") holding the maker-account
// token of the person signed in, which the maker's apps share. On Linux it is an item of the desktop
// keyring through the app's keychain store (no cross-device sync). Tokens without the maker's prefix
// are never written nor accepted. Every call runs on the keychain lanes within a budget.
#pragma once

#include <optional>
#include <string>

namespace kovra::account::KovraKeyring {

inline constexpr const char* kService = "app.ostrel.keyring";
inline constexpr const char* kAccount = "keyring";
inline constexpr const char* kLabel = "Ostrel account";
/// The maker's keyring-token prefix (three lower-case letters and "_").
inline constexpr const char* kTokenPrefix = "ost_";

bool hasPrefix(const std::string& token);
/// Hands the token to the write lane and returns at once: piled-up publishes end in one write of
/// the newest; a failed write is tried at most three times, about 30 s apart.
void publish(const std::string& token);
/// Writes now (5 s budget); true when written or when there is nothing to write (no prefix, or a
/// build that keeps no secrets across launches).
bool save(const std::string& token);
/// The stored token when it carries the prefix; none otherwise and on any failure.
std::optional<std::string> load();
/// Removes the item only while it still holds exactly `token`.
void deleteIfStill(const std::string& token);
/// The first 8 bytes of the token's SHA-256, as 16 lower-case hex characters.
std::string fingerprint(const std::string& token);
/// "--selftest-keyring": prints one line and returns 0 (reachable), 1 (refused) or 3 (not measured).
int selftestCLI();

/// The write lane's single pending token (the self-tests and tests read it).
void putWanted(const std::string& token);
std::optional<std::string> takeWanted();

} // namespace kovra::account::KovraKeyring
