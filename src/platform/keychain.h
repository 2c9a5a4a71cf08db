// Secret item stores: the desktop's Secret Service (the keyring), an owner-only file store used
// only where no keyring runs, and a simulation of both for tests.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kovra::platform {

/// Status codes of every store call (the numbers the account layer passes around; kept as they
/// are, since the rail and the account layer compare against them).
namespace KeychainStatus {
inline constexpr int success = 0;
inline constexpr int itemNotFound = -25300;
inline constexpr int duplicateItem = -25299;
/// The store did not answer, or it is locked: unavailable, never "missing".
inline constexpr int interactionNotAllowed = -25308;
/// The store cannot be used here at all (no keyring service on the session bus).
inline constexpr int notAvailable = -25291;

/// What a status means here, for logs and self-tests: the numbers are the account layer's own and
/// no person's words.
inline std::string words(int status)
{
    switch (status) {
    case success:
        return "done";
    case itemNotFound:
        return "no such item";
    case duplicateItem:
        return "the item is there already";
    case interactionNotAllowed:
        return "the store did not answer or its collection is locked";
    case notAvailable:
        return "no Secret Service on the session bus";
    default:
        return "store error " + std::to_string(status);
    }
}
} // namespace KeychainStatus

/// What one read gives: the value only with status success.
struct KeychainRead {
    std::optional<std::string> value;
    int status = KeychainStatus::itemNotFound;
};

/// One store of secret items named by (service, account). Calls block (a keyring over D-Bus may
/// take long); callers run them on a keychain lane. Calls never raise an unlock prompt: a locked
/// store answers interactionNotAllowed. Thread-safe.
class Keychain {
public:
    virtual ~Keychain() = default;
    /// "secret-service", "file" or "sim".
    virtual std::string backendName() const = 0;
    virtual KeychainRead fetch(const std::string& service, const std::string& account) = 0;
    /// Replaces the item's value (and label when not empty), or adds the item.
    virtual int put(const std::string& service, const std::string& account, const std::string& value,
        const std::string& label)
        = 0;
    /// Adds the item; duplicateItem when it exists.
    virtual int add(const std::string& service, const std::string& account, const std::string& value) = 0;
    /// Removes the item; itemNotFound when there was none.
    virtual int remove(const std::string& service, const std::string& account) = 0;
    /// True unlocked, false locked, none when that cannot be told. Reads no item.
    virtual std::optional<bool> unlocked() = 0;
};

/// The Secret Service of the session bus through libsecret's synchronous calls; items carry the
/// attributes "service" and "account". Every call answers notAvailable where no service runs
/// (or the build has no libsecret).
std::shared_ptr<Keychain> makeSecretServiceKeychain();
/// Items as files in `folder` (0700), one owner-only (0600) file per item, written to a temporary
/// file, synced and renamed, opened without following links. Never locked.
std::shared_ptr<Keychain> makeFileKeychain(std::filesystem::path folder);
/// Paths::applicationSupport() / "Keychain".
std::filesystem::path defaultFileKeychainFolder();

} // namespace kovra::platform
