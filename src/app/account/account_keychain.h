// The record of the person signed in on this computer and its one keychain item. In a build
// without a valid build signature the record lives in process memory only.
#pragma once

#include <optional>
#include <string>

namespace kovra::account {

/// The signed-in identity: JSON {"email","name","token","exp"}; all four keys are required.
struct AccountIdentity {
    std::string email;
    std::string name;
    std::string token; ///< the account token: a secret, never logged
    double exp = 0; ///< seconds since 1970 when the token stops being usable
    bool operator==(const AccountIdentity&) const = default;

    static std::optional<AccountIdentity> fromJson(const std::string& text);
    std::string toJson() const;
};

/// Whether this build cannot keep secrets across launches (no valid build signature): decided
/// once per process; tests set it either way.
bool signatureCannotHoldGrants();
void setSignatureCannotHoldGrantsForTests(std::optional<bool> value);

namespace AccountKeychain {
inline constexpr const char* kService = "com.kovradesktop.account";
inline constexpr const char* kOlderService = "com.morvith.kovramymac.account";

struct Answer {
    std::optional<std::string> value;
    bool answered = false; ///< false: the keychain did not answer (not the same as missing)
};

/// The stored text, or none (missing, unreadable or not UTF-8).
std::optional<std::string> get(const std::string& account);
Answer getAnswered(const std::string& account);
/// Stores the text, or deletes the item for none; a failed write is not reported.
void set(const std::string& account, const std::optional<std::string>& value);
/// Forgets the in-memory values and the once-per-process state (tests).
void resetForTests();
} // namespace AccountKeychain

} // namespace kovra::account
