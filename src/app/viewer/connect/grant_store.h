// The grants this viewer holds (one per host, won by redeeming a host's pairing secret, by owning
// both computers in one account, or by pairing with a code) and the pairing secrets not redeemed
// yet. Both records are keyring items; a record that could not be read is never overwritten, and is
// read again (the changes made meanwhile replayed over it and written) once the keyring answers.
// Main thread.
#pragma once

#include "app/account/keychain_store.h"
#include "app/shell/notification_center.h"
#include "app/viewer/connect/viewer_device.h"
#include "platform/defaults.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

class GrantStore {
public:
    /// The keyring items ("viewer_grants_v1": JSON object id → grant; "viewer_pending_pairings_v1":
    /// JSON array of secrets) and the settings keys earlier versions kept them under.
    static constexpr const char* kService = "com.kovradesktop.grants";
    static constexpr const char* kGrantsKey = "viewer_grants_v1";
    static constexpr const char* kPendingKey = "viewer_pending_pairings_v1";
    static constexpr const char* kRemovedKey = "viewer_removed_v1";
    /// Queued secrets kept at most (the oldest goes first).
    static constexpr std::size_t kPendingCap = 32;
    /// Seconds a host that refused an account pairing is left alone by the sweep.
    static constexpr double kRefusalHold = 600;

    struct Services {
        /// The keyring item of `account` (under kService), and its whole-record write.
        std::function<account::ItemRead(const std::string& account)> read;
        std::function<bool(const std::string& account, const std::string& value)> write;
        /// The settings: "viewer_removed_v1" and the earlier records carried over once.
        platform::Defaults defaults = platform::Defaults::standard();
        /// The signed-in account's stored token (none: signed out or expiring within 60 s).
        std::function<std::optional<std::string>()> accountToken;
        /// This computer's device id and name for "/pair/account".
        std::function<std::string()> viewerId;
        std::function<std::string()> viewerName;
        /// Monotonic seconds (the account refusals' hold).
        std::function<double()> now;
        std::function<void(const std::string&)> log;
        static Services standard();
    };

    /// What one redemption gave.
    struct RedeemedDevice {
        std::string deviceId;
        std::string name;
        std::string platform;
        std::string room;
        std::string grant;
        bool operator==(const RedeemedDevice&) const = default;
    };

    explicit GrantStore(Services services);
    static GrantStore& shared();
    /// Replaces the shared store (tests); none makes a standard one at next use.
    static void replaceShared(std::unique_ptr<GrantStore> store);

    /// A device id as the records key it: spaces and tabs trimmed, lower-cased.
    static std::string normalisedId(const std::string& deviceId);

    std::optional<std::string> grant(const std::string& deviceId) const;
    std::map<std::string, std::string> grants() const { return grants_; }
    /// Stores a grant (clearing a removed mark); an empty id or grant changes nothing.
    void set(const std::string& grant, const std::string& deviceId);
    /// Forgets the grant and marks the host removed, so the account sweep leaves it alone.
    void remove(const std::string& deviceId);
    std::vector<std::string> pending() const { return pending_; }
    std::set<std::string> removed() const { return removed_; }
    /// Whether a record is held in memory only because its stored copy could not be read.
    bool grantsUnread() const { return grantsUnread_; }
    /// Why no grant for `deviceId` can be used, in words for the person: the keyring is locked
    /// (or not answering), no keyring runs, or none is held and the host must be paired.
    std::string missingGrantText(const std::string& deviceId) const;
    bool pendingUnread() const { return pendingUnread_; }

    /// Redeems one pairing secret at "/pair/redeem"; none on any failure (not logged).
    QCoro::Task<std::optional<RedeemedDevice>> redeem(std::string pairingSecret);
    /// Redeems, or queues the secret for the next roster fetch.
    QCoro::Task<std::optional<RedeemedDevice>> redeemOrQueue(std::string pairingSecret);
    /// Tries every queued secret once; true when one was redeemed.
    QCoro::Task<bool> retryPending();
    /// Asks "/pair/account" for a grant by account ownership; failures are logged.
    QCoro::Task<std::optional<RedeemedDevice>> redeemByAccount(std::string deviceId);
    /// Account pairing for every opted-in listed host without a (live) grant; true when a grant
    /// was minted. `grantBacked`: the ids the grant-based listing returned, none without an answer.
    QCoro::Task<bool> sweepAccountPairing(
        std::vector<ViewerDevice> devices, std::optional<std::set<std::string>> grantBacked);

private:
    struct GrantEdit {
        std::string id;
        std::optional<std::string> grant; // none: removed
    };
    struct PendingEdit {
        bool add = true;
        std::string secret;
    };

    void load();
    void loadGrants(bool atCreation);
    void loadPending(bool atCreation);
    void noteUnread(int status); // said once, whichever record the keyring kept back
    void readAgain(); // the keyring answers again: what could not be read is read, edits replayed
    void saveGrants();
    void savePending();
    void saveRemoved();
    void queueSecret(const std::string& secret);
    void dropSecret(const std::string& secret);
    void log(const std::string& line) const;

    Services services_;
    std::map<std::string, std::string> grants_;
    std::vector<std::string> pending_;
    std::set<std::string> removed_;
    std::map<std::string, double> acctRefusals_;
    bool acctSweepInFlight_ = false;
    // Records not read yet: changes made meanwhile, replayed over the stored copy once it reads.
    bool grantsUnread_ = false;
    int grantsUnreadStatus_ = 0;
    bool pendingUnread_ = false;
    bool unreadLogged_ = false;
    std::vector<GrantEdit> grantEdits_;
    std::vector<PendingEdit> pendingEdits_;
    viewer::NotificationCenter::Observation recovered_;
};

namespace LanGrantHash {
/// SHA-256 of the grant as lower-case hex: the "gh" a LAN viewer shows.
std::string of(const std::string& grant);
/// The hash of this install's grant for the host `deviceId`, none without one (the cable and LAN
/// token asks carry it).
std::optional<std::string> forDevice(const std::string& deviceId);
} // namespace LanGrantHash

} // namespace kovra
