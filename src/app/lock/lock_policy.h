// The host lock's policy: when it may lock by itself (the mode) and the networks the person
// trusts. One store per process, kept in the user defaults and synced through the account, the
// newer millisecond stamp winning. `policy()` may be read from any thread (it is guarded); the
// editing operations run on the main thread, the account sync on its own.
#pragma once

#include "app/lock/trust_decision.h"
#include "platform/defaults.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

enum class KovraLockMode { always, off, trusted };

/// "always", "off", "trusted" (stored form).
std::string rawValue(KovraLockMode mode);
std::optional<KovraLockMode> lockModeFromRaw(const std::string& raw);
/// "Always on", "Off", "Off on trusted networks" (shown and logged).
std::string title(KovraLockMode mode);

/// What an idle stretch long enough to lock does on network grounds.
enum class KovraLockIdleStep { stayUnlocked, waitForNetwork, lock };
/// Seconds a lost trusted network may stay away before the idle lock goes up (a hop between
/// hotspots takes minutes).
inline constexpr double idleTrustGrace = 300;
/// Off never locks by itself; always on locks; off on trusted networks stays unlocked on one,
/// waits out the grace after one went away, and locks otherwise (none trusted since launch too).
KovraLockIdleStep idleNetworkStep(KovraLockMode mode, bool trusted, std::optional<double> lostTrustAgo);

struct KovraLockPolicy {
    KovraLockMode mode = KovraLockMode::off;
    std::vector<KovraLockTrustedNetwork> networks;
    bool operator==(const KovraLockPolicy&) const = default;

    /// Compact JSON with sorted keys: {"mode":…,"networks":[{"gatewayMACs","id","kind","name",
    /// "ssid"?,"subnets"}]}.
    std::string json() const;
    /// None for bad JSON, a missing key or an unknown mode; networks left without a usable router
    /// MAC or without subnets are dropped, the kept MACs normalised.
    static std::optional<KovraLockPolicy> parse(const std::string& text);
};

class KovraLockPolicyStore {
public:
    static constexpr const char* policyKey = "kovra.lock.policy";
    static constexpr const char* updatedAtKey = "kovra.lock.policyUpdatedAt";
    static constexpr const char* enabledKey = "kovra.lock.enabled";

    struct Hooks {
        std::function<void(const std::string&)> note; ///< one log line per change
        std::function<void(const std::string& json, std::int64_t updatedAtMs)> sender; ///< to the account
        std::function<void()> onChange; ///< main thread, after a new policy landed
    };

    /// The process's store over the standard defaults, made on first use.
    static KovraLockPolicyStore& shared();
    /// A store over `defaults`; `nowMs` gives milliseconds since 1970 (default: the wall clock).
    explicit KovraLockPolicyStore(platform::Defaults defaults, std::function<std::int64_t()> nowMs = {});

    KovraLockPolicy policy() const;
    void setHooks(Hooks hooks);

    void setMode(KovraLockMode mode);
    void trust(const KovraLockTrustedNetwork& network);
    void remove(const std::string& id);
    /// The account's copy: "applied" (newer and readable), "pushed" (ours newer), else "same".
    std::string applyFromSync(const std::string& text, std::int64_t remoteUpdatedAt);

private:
    void commit(KovraLockPolicy next, const std::string& why);
    void store(KovraLockPolicy next, std::int64_t ts);
    Hooks hooks() const;

    platform::Defaults defaults_;
    std::function<std::int64_t()> nowMs_;
    mutable std::mutex mutex_;
    KovraLockPolicy policy_;
    Hooks hooks_;
};

} // namespace kovra
