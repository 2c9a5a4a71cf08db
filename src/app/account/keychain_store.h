// The app's secret items, named by service and account, over two stores: the desktop keyring
// (Secret Service) and, only where no keyring can be used, the owner-only file store. Every call
// runs on a keychain lane within its budget; an item that is unavailable is never reported missing.
#pragma once

#include "app/account/keychain_bound.h"
#include "platform/defaults.h"
#include "platform/keychain.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kovra::account {

/// A read: the value with status 0; no value with -25300 (missing from both stores), -25308
/// (unavailable: not answered or locked) or another store error.
struct ItemRead {
    std::optional<std::string> value;
    int status = platform::KeychainStatus::itemNotFound;
};

/// Owned through a shared_ptr (calls still running past their budget keep it alive).
class KeychainStore : public std::enable_shared_from_this<KeychainStore> {
public:
    struct Setup {
        std::shared_ptr<platform::Keychain> keyring; ///< the preferred store
        std::shared_ptr<platform::Keychain> file; ///< used while the keyring cannot be
        KeychainBound* keyringLane = nullptr;
        KeychainBound* fileLane = nullptr;
        platform::Defaults markers; ///< where the carry-across markers are kept
        std::string build; ///< this build's number ("unknown": never retires a file copy)
        std::function<void(const std::string&)> log;
    };

    explicit KeychainStore(Setup setup);

    /// The process's store: the Secret Service and the file store of the app's data folder on the
    /// shared lanes (the simulated keyring when KOVRA_SIM_KEYCHAIN is set, for launch tests).
    static KeychainStore& shared();
    /// Replaces the shared store (tests); none restores the standard one at next use.
    static void replaceShared(std::shared_ptr<KeychainStore> store);

    ItemRead readResult(const std::string& service, const std::string& account);
    /// True when the value was verified in the keyring, or written to the file store while no
    /// keyring can be used. A locked keyring writes nothing anywhere.
    bool write(const std::string& service, const std::string& account, const std::string& value,
        const std::string& label = {});
    /// The keyring alone, for an item that means nothing anywhere else (one other apps share): no
    /// file store is read or written; -25291 where no keyring runs, -25308 locked or not answering.
    ItemRead readKeyringOnly(const std::string& service, const std::string& account);
    /// True when the value was verified in the keyring; false, and nothing written, otherwise.
    bool writeKeyringOnly(const std::string& service, const std::string& account, const std::string& value,
        const std::string& label = {});
    /// True when each store reports success or no item; both markers go either way.
    bool remove(const std::string& service, const std::string& account);

    static std::string migratedMarker(const std::string& service, const std::string& account);
    static std::string retiredMarker(const std::string& service, const std::string& account);

private:
    bool probeLocked();
    bool writeLocked(const std::string& service, const std::string& account, const std::string& value,
        const std::string& label, bool fileWhenNoKeyring);
    bool removeLocked(const std::string& service, const std::string& account);
    ItemRead readFile(const std::string& service, const std::string& account, int keyringStatus);
    void carryAcross(const std::string& service, const std::string& account, const std::string& value);
    void retireFileCopyIfProven(const std::string& service, const std::string& account);
    void log(const std::string& line) const;

    Setup setup_;
    std::mutex gate_;
    std::optional<bool> usable_; // under gate_
    bool lockedLogged_ = false; // under gate_
};

} // namespace kovra::account
